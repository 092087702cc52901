// promote: the second step of a two-step publication. pack --stage wrote a release beside the
// live one (api/app/staged/), where no client asks; once verify --staged has checked it against
// the real server, promote puts its signature and then its response in place of the live ones,
// byte for byte, so what clients get is exactly what was checked. The checks pack made against
// the live release are made again, since it may have changed in between.
#include <iostream>
#include <system_error>

#include "launcher/base/errors.h"
#include "launcher/base/json_record.h"
#include "launcher/base/text.h"
#include "launcher/signing/minisign.h"
#include "launcher/signing/signed_response.h"
#include "launcher/update_check/version.h"
#include "publisher/publisher.h"

namespace brellium::publisher {

namespace {

// The earliest expiry among the staged file's release signatures (0: none readable).
std::int64_t release_expiry(const fs::path& signature_file) {
  std::int64_t earliest = 0;
  try {
    for (const SignatureBlock& block : signature_blocks(read_file_bytes(signature_file))) {
      if (is_freshness_signature(block.signature)) continue;
      const std::int64_t expires = parse_trusted_comment(block.signature.trusted_comment).expires;
      if (earliest == 0 || expires < earliest) earliest = expires;
    }
  } catch (const Failure&) {
  }
  return earliest;
}

}  // namespace

int run_promote(const std::vector<std::string>& args) {
  const Arguments a = parse_arguments(args, "promote");
  if (!a.positional.empty()) throw PublishError("promote takes no positional argument");
  const auto site = a.value("site");
  if (!site) throw PublishError("promote needs --site SITE_DIR");
  const std::string channel = a.value("channel").value_or("stable");
  const SiteRelease staged = read_site_release(*site, channel, /*staged=*/true);
  if (!staged.present) {
    throw PublishError("nothing is staged for channel " + channel + " (" + path_to_utf8(staged.response_file) +
                       "): stage a release with pack --stage");
  }
  if (!staged.read_failure.empty())
    throw PublishError("cannot read the staged response " + path_to_utf8(staged.response_file) + ": " +
                       staged.read_failure);
  const SiteRelease live = read_site_release(*site, channel);
  check_response_as_pack_would(*site, staged);
  if (live.present && live.read_failure.empty() && !a.has("allow-downgrade") &&
      compare_versions(staged.version, live.version) <= 0) {
    throw PublishError("the staged version " + staged.version + " is not newer than " + live.version +
                       ", which the site offers now (pass --allow-downgrade to promote it anyway)");
  }
  if (live.is_signed && !staged.is_signed) {
    throw PublishError(
        "the staged response is not signed, but the live one is: clients that hold a key would refuse "
        "it; stage it again with --key");
  }
  const std::int64_t now = unix_now();
  if (staged.is_signed) {
    const std::int64_t expires = release_expiry(staged.signature_file);
    if (expires <= now) {
      throw PublishError("the staged signature expired at " + utc_text(expires) + ": stage the release again");
    }
    if (staged.signed_at < live.signed_at) {
      throw PublishError("the staged release was signed at " + utc_text(staged.signed_at) +
                         ", before the live response's signature (" + utc_text(live.signed_at) +
                         "): clients that accepted that one would refuse it as older. Stage it again (pack --stage)");
    }
  }
  // The signature first, the response last, as pack publishes.
  const std::string response_bytes = staged.response_bytes;
  if (staged.is_signed) write_file_atomically(live.signature_file, read_file_bytes(staged.signature_file));
  write_file_atomically(live.response_file, response_bytes);
  std::error_code ec;
  fs::remove(staged.signature_file, ec);
  fs::remove(staged.response_file, ec);
  std::cout << "promoted version " << staged.version << " on channel " << channel << ": "
            << path_to_utf8(live.response_file) << (live.present ? " (was " + live.version + ")" : "") << "\n";
  return 0;
}

}  // namespace brellium::publisher
