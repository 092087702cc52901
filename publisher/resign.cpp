// resign: a fresh signature for the version response the site offers now, unchanged, so that it
// does not expire (run it well before the expiry, e.g. weekly from a timer). It refreshes only
// what was signed: the current signature must verify, by a key the administrator gives (a --key
// or a --public-key, never one the site names), over the response's exact bytes for its channel;
// the bytes are signed again as they are, so nothing but the signing time and the expiry can
// change. The response is also checked as pack checks what it writes, and the keys as pack checks
// them, before anything is signed.
#include <iostream>

#include "launcher/base/errors.h"
#include "launcher/base/json_record.h"
#include "launcher/base/text.h"
#include "publisher/publisher.h"

namespace brellium::publisher {

int run_resign(const std::vector<std::string>& args) {
  const Arguments a = parse_arguments(args, "resign");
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
  const std::int64_t days = expires_days_from(a);
  const std::vector<MinisignKeyPair> keys = load_signing_keys(a);
  const VerifiedRelease verified = verify_current_release(current, trusted_release_keys(a, keys), channel);
  const std::int64_t signed_at = unix_now();
  if (verified.expires <= signed_at && !a.has("allow-expired")) {
    throw PublishError("the current signature of " + path_to_utf8(current.response_file) + " expired at " +
                       utc_text(verified.expires) +
                       ": clients refuse it already, and it may be an older release put back on the site. Check what "
                       "the site offers (verify) and pass --allow-expired to refresh it");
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
  require_keys_clients_trust(current, keys, key_rotation_flags(a));
  require_later_signature(current, signed_at, a.has("allow-older-signature"));
  write_file_atomically(current.signature_file, sign_response(keys, current.response_bytes, channel, signed_at, days));
  std::cout << "refreshed version " << current.version << " (signed " << utc_text(verified.signed_at) << ")\n"
            << "signed " << path_to_utf8(current.signature_file) << " with key " << id_list(key_ids(keys))
            << ", expires in " << days << " days\n";
  return 0;
}

}  // namespace brellium::publisher
