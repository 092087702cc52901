// rollout: the share of clients offered the current release, changed after it was published. The
// current release signature must verify first (as for resign); then only `rollout_percent` is
// set, every other member kept as it is and in its order, and the response signed anew with the
// release key (it is a change of content, so a freshness key alone cannot make it). 0 halts the
// release; raising the share keeps every client that was inside before (each client's place is
// fixed by its own rollout_id and the offered version).
#include <iostream>

#include "launcher/base/errors.h"
#include "launcher/base/json_record.h"
#include "launcher/base/text.h"
#include "publisher/publisher.h"

namespace brellium::publisher {

int run_rollout(const std::vector<std::string>& args) {
  const Arguments a = parse_arguments(args, "rollout");
  if (a.positional.size() != 1) throw PublishError("rollout needs exactly one PERCENT (0 to 100)");
  const std::int64_t percent = rollout_percent_from(a.positional[0], "rollout");
  const auto site = a.value("site");
  if (!site) throw PublishError("rollout needs --site SITE_DIR");
  if (!a.has("key")) {
    throw PublishError(
        "rollout changes the response, so it needs the release key (--key SECRET); a freshness key can only refresh");
  }
  const auto [channel, current, days, keys, freshness] = read_resign_inputs(a, *site);
  const VerifiedRelease verified = verify_current_release(current, trusted_release_keys(a, keys), channel);
  const std::int64_t signed_at = unix_now();
  if (verified.expires <= signed_at) {
    throw PublishError("the current signature of " + path_to_utf8(current.response_file) + " expired at " +
                       utc_text(verified.expires) + ": refresh it with resign first (check what the site offers)");
  }
  check_response_as_pack_would(*site, current);
  require_keys_clients_trust(current, keys, key_rotation_flags(a));
  require_freshness_clients_check(current, std::nullopt, freshness, false);
  require_later_signature(current, signed_at, a.has("allow-older-signature"));

  // The response as written, with only rollout_percent set (added after the other members when it
  // was absent).
  Record response = parse_json_text(current.response_bytes, /*allow_bom=*/false);
  const std::string before = member_text(response, "rollout_percent", "100");
  response["rollout_percent"] = percent;
  const std::string response_bytes = response.dump(2) + "\n";
  std::string signature_text = sign_response(keys, response_bytes, channel, signed_at, days);
  if (freshness) {
    const std::int64_t expires = capped_freshness_expiry(signed_at, freshness_days_from(a), signed_at + days * 86400);
    signature_text += sign_freshness(*freshness, response_bytes, channel, signed_at, expires);
  }
  // The signature first and the response last, as pack publishes (a client between the two
  // fetches the pair once more).
  write_file_atomically(current.signature_file, signature_text);
  write_file_atomically(current.response_file, response_bytes);
  std::cout << "rollout of version " << current.version << " on channel " << channel << ": " << before << " % -> "
            << percent << " %" << (percent == 0 ? " (halted: no client is offered it)" : "") << "\n"
            << "signed " << path_to_utf8(current.signature_file) << " with key " << id_list(key_ids(keys))
            << ", expires in " << days << " days\n";
  return 0;
}

}  // namespace brellium::publisher
