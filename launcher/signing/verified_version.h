// The version check of a client that trusts a key: the version response and its signature fetched
// under one time limit, checked (signed_response.h) against the channel's replay floor
// (accepted_signature_time.h), a torn pair fetched again once, and the response read as the offer.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "launcher/base/env.h"
#include "launcher/base/install_paths.h"
#include "launcher/base/json_record.h"
#include "launcher/update_check/version_offer.h"
#include "launcher/update_check/version_service.h"

namespace brellium {

// A signing time later than the client's clock plus this is accepted but not kept as the floor:
// the clock's own time is kept instead, and a kept time beyond it is ignored. A publishing machine
// whose clock ran ahead (or a stolen key) cannot freeze clients out of later honest releases.
inline constexpr std::int64_t SIGNATURE_FUTURE_SLACK_SECONDS = 86400;
// The whole version check (version response and signature, a second fetch of both included).
inline constexpr std::chrono::milliseconds VERSION_CHECK_TOTAL_LIMIT{60000};
// The pause before the response and its signature are fetched again when they do not match (a
// publish may have replaced one and not yet the other).
inline constexpr std::chrono::milliseconds TORN_PAIR_PAUSE{1000};

// GETs a signature file: its text (at most one byte more than MINISIGN_SIGNATURE_FILE_LIMIT, so
// that an oversized file is refused by the parser with its reason), or nothing when the server
// answers 404 or 410 or sends an empty body. NetworkError otherwise, also once `deadline` passes.
std::optional<std::string> fetch_signature_text(const std::string& url, const RequestDeadline& deadline);

// The version request of the update passes: fetch_latest_version, plus, when the client trusts a
// key, the signature check (the reason behind "is invalid" logged; a pair that does not match is
// fetched once more after a pause) and the update of the channel's accepted signing time in the
// state directory. The whole check ends with the NetworkError "version check timed out after N
// seconds" once VERSION_CHECK_TOTAL_LIMIT has passed ("version request timed out …" for a client
// without a key, whose check is the one request). The limit, the pause (TORN_PAIR_PAUSE) and the
// clock the signing times are judged by come from `env`. A version response the server answers
// with 404 or 410 fails as that network failure, after the log line
// "Version response missing for channel <channel>: the update server answered 404". Returns the
// response read as the offer (`read_version_offer`, signed when the client trusts a key).
VersionOffer fetch_verified_version(const Record& local, const InstallPaths& paths, Env& env);

}  // namespace brellium
