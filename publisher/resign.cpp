// resign: a fresh signature for the version response the site offers now, unchanged, so that it
// does not expire (run it well before the expiry, e.g. weekly from a timer).
#include <iostream>

#include "launcher/base/errors.h"
#include "launcher/base/json_record.h"
#include "launcher/signing/minisign.h"
#include "launcher/update_check/version_service.h"
#include "publisher/publisher.h"

namespace brellium::publisher {

int run_resign(const std::vector<std::string>& args) {
  const Arguments a = parse_arguments(args, {"site", "channel", "key", "password-file", "expires"}, {});
  if (!a.positional.empty()) throw PublishError("resign takes no positional argument");
  const auto site = a.value("site");
  const auto key_file = a.value("key");
  if (!site || !key_file) throw PublishError("resign needs --site SITE_DIR and --key SECRET");
  const std::string channel = a.value("channel").value_or("stable");
  const fs::path response_file = response_path(*site, channel);
  std::string bytes;
  try {
    bytes = read_file_bytes(response_file);
    parse_version_response(bytes);
  } catch (const Failure& e) {
    throw PublishError("cannot read the version response " + response_file.string() + ": " + e.what());
  }
  std::int64_t days = 30;
  if (auto e = a.value("expires")) {
    if (e->empty() || e->size() > 6 || e->find_first_not_of("0123456789") != std::string::npos || std::stoll(*e) < 1) {
      throw PublishError("--expires needs a whole number of days, at least 1");
    }
    days = std::stoll(*e);
  }
  const MinisignKeyPair key = load_secret_key(*key_file, password_from(a));
  write_file_atomically(signature_path_for(response_file), sign_response(key, bytes, channel, unix_now(), days));
  std::cout << "signed " << signature_path_for(response_file).string() << " with key "
            << key_id_text(key.public_key.key_id) << ", expires in " << days << " days\n";
  return 0;
}

}  // namespace brellium::publisher
