// resign: a fresh signature for the version response the site offers now, unchanged, so that it
// does not expire (run it well before the expiry, e.g. weekly from a timer). It refreshes only
// what was signed: the current release signature must verify, by a key the administrator gives
// (a --key or a --public-key, never one the site names), over the response's exact bytes for its
// channel; the bytes are signed again as they are, so nothing but the signing time and the expiry
// can change. With --key the release signatures are made anew; with --freshness-key alone the
// release key stays offline: the verified release signatures are kept byte for byte and only a
// new freshness signature is written, never past their own expiry. The response is also checked
// as pack checks what it writes, and the keys as pack checks them, before anything is signed.
#include <iostream>

#include "launcher/base/errors.h"
#include "launcher/base/json_record.h"
#include "launcher/base/text.h"
#include "publisher/publisher.h"

namespace brellium::publisher {

namespace {

// Without a release key, the release signatures are kept as they are: each must be one the
// administrator's keys verify, or the file would carry lines nobody checked.
std::string kept_release_signatures(const VerifiedRelease& verified) {
  if (!verified.unverified.empty()) {
    throw PublishError("the current signature file also holds a release signature by key " +
                       id_list(verified.unverified) +
                       " that none of the --public-key options verifies: give that key's public key too (or sign "
                       "anew with --key)");
  }
  std::string text;
  for (const SignatureBlock& block : verified.blocks) text += block.text;
  return text;
}

}  // namespace

int run_resign(const std::vector<std::string>& args) {
  const Arguments a = parse_arguments(args, "resign");
  if (!a.positional.empty()) throw PublishError("resign takes no positional argument");
  const auto site = a.value("site");
  if (!site || (!a.has("key") && !a.has("freshness-key"))) {
    throw PublishError(
        "resign needs --site SITE_DIR and --key SECRET (a release key), or --freshness-key SECRET with --public-key "
        "KEY for the release keys (the release key stays offline)");
  }
  const auto [channel, current, days, keys, freshness] = read_resign_inputs(a, *site);
  const std::vector<MinisignPublicKey> trusted = trusted_release_keys(a, keys);
  if (trusted.empty()) {
    throw PublishError(
        "resign --freshness-key needs --public-key for the release keys: it verifies the current release signature "
        "before it refreshes anything");
  }
  const VerifiedRelease verified = verify_current_release(current, trusted, channel);
  const std::int64_t signed_at = unix_now();
  if (!keys.empty() && verified.expires <= signed_at && !a.has("allow-expired")) {
    throw PublishError("the current signature of " + path_to_utf8(current.response_file) + " expired at " +
                       utc_text(verified.expires) +
                       ": clients refuse it already, and it may be an older release put back on the site. Check what "
                       "the site offers (verify) and pass --allow-expired to refresh it");
  }
  check_response_as_pack_would(*site, current);
  if (!keys.empty()) require_keys_clients_trust(current, keys, key_rotation_flags(a));
  require_freshness_clients_check(current, std::nullopt, freshness, false);
  require_later_signature(current, signed_at, a.has("allow-older-signature"));

  std::string text;
  std::int64_t hard_limit = 0;
  if (!keys.empty()) {
    text = sign_response(keys, current.response_bytes, channel, signed_at, days);
    hard_limit = signed_at + days * 86400;
  } else {
    text = kept_release_signatures(verified);
    hard_limit = verified.expires;
  }
  std::int64_t freshness_expires = 0;
  if (freshness) {
    freshness_expires = capped_freshness_expiry(signed_at, freshness_days_from(a), hard_limit);
    require_signature_count((keys.empty() ? verified.blocks.size() : keys.size()) + 1);
    text += sign_freshness(*freshness, current.response_bytes, channel, signed_at, freshness_expires);
  }
  write_file_atomically(current.signature_file, text);
  std::cout << "refreshed version " << current.version << " (signed " << utc_text(verified.signed_at) << ")\n";
  if (!keys.empty()) {
    std::cout << "signed " << path_to_utf8(current.signature_file) << " with key " << id_list(key_ids(keys))
              << ", expires in " << days << " days\n";
  } else {
    std::cout << "kept the release signature by key " << id_list(key_ids(trusted)) << " unchanged (expires "
              << utc_text(hard_limit) << ")\n";
  }
  if (freshness) {
    std::cout << "freshness signature by key " << key_id_text(freshness->public_key.key_id) << ", expires "
              << utc_text(freshness_expires) << "\n";
  }
  return 0;
}

}  // namespace brellium::publisher
