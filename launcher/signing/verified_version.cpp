#include "launcher/signing/verified_version.h"

#include <string>

#include "launcher/base/errors.h"
#include "launcher/base/file_system.h"
#include "launcher/base/log.h"
#include "launcher/net/http_client.h"
#include "launcher/signing/accepted_signature_time.h"
#include "launcher/signing/signed_response.h"
#include "launcher/update_check/version_service.h"

namespace brellium {

static_assert(Limits{}.version_check == VERSION_CHECK_TOTAL_LIMIT && Limits{}.torn_pair_pause == TORN_PAIR_PAUSE);

std::optional<std::string> fetch_signature_text(const std::string& url, const RequestDeadline& deadline) {
  std::string body;
  try {
    body = fetch_small_body(url, MINISIGN_SIGNATURE_FILE_LIMIT, deadline);
  } catch (const NetworkError& e) {
    if (e.http_status() == 404 || e.http_status() == 410) return std::nullopt;
    throw;
  }
  if (body.empty()) return std::nullopt;
  return body;
}

namespace {

// The version response's bytes; a 404 or 410 is logged as the channel's response missing (a
// channel name the site has no response for, such as a typo in version.json) before it fails.
std::string fetch_channel_response(const Record& local, const RequestDeadline& deadline, const InstallPaths& paths) {
  try {
    return fetch_version_response_bytes(local, deadline);
  } catch (const NetworkError& e) {
    if (e.http_status() == 404 || e.http_status() == 410) {
      log(paths, "Version response missing for channel " + member_text(local, "channel", "stable") +
                     ": the update server answered " + std::to_string(e.http_status()));
    }
    throw;
  }
}

}  // namespace

VersionOffer fetch_verified_version(const Record& local, const InstallPaths& paths, Env& env) {
  const std::chrono::milliseconds total_limit = env.limits().version_check;
  const std::filesystem::path& state_dir = paths.state_dir;
  const TrustedKeys keys = required_keys(local);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(total_limit).count();
  // One limit for the whole check: a server that trickles the signature (or both files twice)
  // cannot hold the start longer than a slow version response could.
  const RequestDeadline deadline =
      RequestDeadline::after(env, total_limit,
                             std::string(keys.release.empty() ? "version request" : "version check") +
                                 " timed out after " + std::to_string(seconds) + " seconds");
  if (keys.release.empty()) {
    return read_version_offer(local, parse_version_response(fetch_channel_response(local, deadline, paths)), false);
  }
  const std::string url = version_request_url(local);
  const std::string channel = member_text(local, "channel", "stable");
  const std::int64_t now = env.unix_seconds();
  // A signing time beyond the clock's slack came from a clock that ran ahead (the publisher's or,
  // earlier, this one's): as a floor it would refuse every honest release until then.
  const std::int64_t latest = now + SIGNATURE_FUTURE_SLACK_SECONDS;
  std::string accepted_problem;
  const std::int64_t kept = read_accepted_signature_time(state_dir, channel, &accepted_problem);
  if (!accepted_problem.empty()) log(paths, accepted_problem);
  // A kept time beyond the clock's slack (the clock went back, or an older launcher kept a future
  // time) is ignored for this check but stays: the floor is only ever raised, so once the clock
  // is right again it refuses the replays it refused before.
  std::int64_t accepted = kept;
  if (accepted > latest) {
    log(paths, "Accepted signing time " + std::to_string(accepted) + " lies beyond this computer's clock; ignored");
    accepted = 0;
  }
  std::string body;
  SignatureCheck check;
  for (int round = 1;; ++round) {
    body = fetch_channel_response(local, deadline, paths);
    const std::optional<std::string> signature = fetch_signature_text(signature_url(url), deadline);
    try {
      check = check_signed_response(keys, body, signature, now, accepted, channel);
      break;
    } catch (const SignatureError& e) {
      if (!e.reason().empty()) {
        log(paths, std::string(e.role() == SignatureRole::freshness ? "Version response freshness signature check: "
                                                                    : "Version response signature check: ") +
                       e.reason());
      }
      // The publisher replaces the signature and then the response: a check between the two sees
      // a pair that does not match. Both are fetched once more after a short pause.
      if (round > 1 || e.kind() != SignatureFailure::invalid) throw;
      log(paths, "Fetching the version response and its signature again");
      env.sleep(env.limits().torn_pair_pause, {});
    }
  }
  // Read before the signing time is kept: a signed minimum is obeyed, and one above the offer
  // (which would reinstall or go back at every start) fails the check.
  VersionOffer offer = read_version_offer(local, parse_version_response(body), true);
  // With a freshness key the floor goes by the freshness signature's time, which the weekly
  // refresh raises while the release signature's stays.
  std::int64_t floor = check.signed_at();
  if (floor > latest) {
    log(paths, "Version response was signed at " + std::to_string(check.signed_at()) +
                   ", beyond this computer's clock; keeping the clock's time " + std::to_string(now) +
                   " as the accepted signing time");
    floor = now;
  }
  if (floor > kept) {
    make_state_directory(paths);
    write_accepted_signature_time(state_dir, channel, floor);
  }
  return offer;
}

}  // namespace brellium
