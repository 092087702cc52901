// resign: a fresh signature for the version response the site offers now, unchanged, so that it
// does not expire (run it well before the expiry, e.g. weekly from a timer). The response is
// checked as pack checks what it writes, and the keys as pack checks them, before anything is
// signed: a hand-edited response is not signed blindly.
#include <iostream>

#include "launcher/base/text.h"
#include "launcher/base/errors.h"
#include "launcher/base/json_record.h"
#include "launcher/signing/minisign.h"
#include "launcher/signing/signed_response.h"
#include "launcher/update_check/version_service.h"
#include "publisher/publisher.h"

namespace brellium::publisher {

int run_resign(const std::vector<std::string>& args) {
  const Arguments a = parse_arguments(args, {"site", "channel", "key", "password-file", "expires"},
                                      {"lost-key", "allow-older-signature"});
  if (!a.positional.empty()) throw PublishError("resign takes no positional argument");
  const auto site = a.value("site");
  if (!site || !a.has("key")) throw PublishError("resign needs --site SITE_DIR and --key SECRET");
  const std::string channel = a.value("channel").value_or("stable");
  const SiteRelease current = read_site_release(*site, channel);
  if (!current.present)
    throw PublishError("there is no version response " + path_to_utf8(current.response_file) + " to sign");
  if (!current.read_failure.empty()) {
    throw PublishError("cannot read the version response " + path_to_utf8(current.response_file) + ": " +
                       current.read_failure);
  }
  Findings findings;
  check_response_against_site(*site, current.response, findings);
  for (const auto& note : findings.notes) std::cout << "note: " << note << "\n";
  if (!findings.failures.empty()) {
    std::string text;
    for (const auto& f : findings.failures) text += "\n  " + f;
    throw PublishError("the version response " + path_to_utf8(current.response_file) +
                       " would hurt clients; fix it (or publish with pack) before signing it:" + text);
  }
  const std::int64_t days = expires_days_from(a);
  const std::vector<MinisignKeyPair> keys = load_signing_keys(a);
  require_keys_clients_trust(current, keys, a.has("lost-key"));
  const std::int64_t signed_at = unix_now();
  require_later_signature(current, signed_at, a.has("allow-older-signature"));
  write_file_atomically(current.signature_file, sign_response(keys, current.response_bytes, channel, signed_at, days));
  std::cout << "signed " << path_to_utf8(current.signature_file) << " with key " << id_list(key_ids(keys))
            << ", expires in " << days << " days\n";
  return 0;
}

}  // namespace brellium::publisher
