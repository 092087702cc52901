// Signed version responses: when the installed client's version.json holds `update.public_key`
// (a minisign public key, or a list of them during a key rotation), the version response must
// come with a detached minisign signature at the version address with ".minisig" appended to its
// path (query unchanged). The signature file may hold several signatures (one per signing key);
// one made by a key the client trusts must verify. The launcher checks signature and trusted
// comment over the exact response bytes before it reads anything from the response, and refuses
// a response signed before the newest one it has accepted on its channel (a replayed old offer)
// or past its expiry (a frozen server). Without the member nothing changes.
//
// Trusted comment: fields "name:value" separated by tabs or spaces, in any order, others ignored:
//   timestamp:<unix seconds>   when the response was signed (required)
//   expires:<unix seconds>     after this moment the response is refused (required)
//   channel:<name>             must equal the client's channel; without it the response is for
//                              "stable" (so only a stable client accepts it)
// e.g. "timestamp:1765800000\texpires:1768392000\tchannel:stable\tfile:version", which
// `minisign -S -t '...'` can write as well.
#pragma once

#include <cstddef>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/base/env.h"
#include "launcher/base/install_paths.h"
#include "launcher/base/json_record.h"
#include "launcher/signing/minisign.h"
#include "launcher/update_check/version_offer.h"
#include "launcher/update_check/version_service.h"

namespace brellium {

// The file in the state directory holding the newest accepted signing time of the channel
// "stable" (decimal seconds); other channels keep theirs in "accepted_signature_time-<channel>".
inline constexpr const char* ACCEPTED_SIGNATURE_TIME_FILE = "accepted_signature_time";

// A signing time later than the client's clock plus this is accepted but not kept as the floor:
// the clock's own time is kept instead, and a kept time beyond it is ignored. A publishing machine
// whose clock ran ahead (or a stolen key) cannot freeze clients out of later honest releases.
inline constexpr std::int64_t SIGNATURE_FUTURE_SLACK_SECONDS = 86400;
// Most keys `update.public_key` may list.
inline constexpr std::size_t PUBLIC_KEYS_LIMIT = 8;
// The whole version check (version response and signature, a second fetch of both included).
inline constexpr std::chrono::milliseconds VERSION_CHECK_TOTAL_LIMIT{60000};
// The pause before the response and its signature are fetched again when they do not match (a
// publish may have replaced one and not yet the other).
inline constexpr std::chrono::milliseconds TORN_PAIR_PAUSE{1000};

inline constexpr const char* SIGNATURE_MISSING = "version response signature is missing";
inline constexpr const char* SIGNATURE_INVALID = "version response signature is invalid";
inline constexpr const char* SIGNATURE_OLDER = "version response signature is older than the one already accepted";
inline constexpr const char* SIGNATURE_EXPIRED = "version response signature has expired";

struct TrustedComment {
  std::int64_t timestamp = 0;
  std::int64_t expires = 0;
  std::optional<std::string> channel;
};

// Reads the fields above. LauncherError naming what is missing or malformed.
TrustedComment parse_trusted_comment(std::string_view comment);
// "timestamp:<t>\texpires:<e>\tchannel:<c>\tfile:version".
std::string make_trusted_comment(std::int64_t timestamp, std::int64_t expires, const std::string& channel);

// The signature's address: `url` with ".minisig" appended to its path, query and fragment kept.
std::string signature_url(const std::string& url);

// The public keys the installed client trusts (`update.public_key`: one key as a string, or an
// array of up to PUBLIC_KEYS_LIMIT of them), or none when the member is absent (missing or null;
// "" and [] count as absent too). Any other value (false, {}, a number, an `update` that is not
// an object, a key that does not parse) is the LauncherError
// "update.public_key is invalid: <reason>": a malformed member never switches signing off.
std::vector<MinisignPublicKey> required_public_keys(const Record& local);

// Everything the launcher checks about one signed response, given the signature file's text
// (nothing when the server has none), the current time, the newest accepted signing time (0 for
// none) and the client's channel. Throws LauncherError with one of the four texts above, `detail`
// (when given) receives the reason behind "is invalid". Returns the trusted comment of the
// signature that verified.
TrustedComment check_signed_response(const std::vector<MinisignPublicKey>& keys, std::string_view body,
                                     const std::optional<std::string>& signature_text, std::int64_t now,
                                     std::int64_t accepted_time, const std::string& channel,
                                     std::string* detail = nullptr);

// GETs a signature file: its text (at most one byte more than MINISIGN_SIGNATURE_FILE_LIMIT, so
// that an oversized file is refused by the parser with its reason), or nothing when the server
// answers 404 or 410 or sends an empty body. NetworkError otherwise, also once `deadline` passes.
std::optional<std::string> fetch_signature_text(const std::string& url, const RequestDeadline& deadline);

// The most the accepted signing time file holds: one line of decimal seconds.
inline constexpr std::size_t ACCEPTED_SIGNATURE_TIME_LIMIT = 32;

// The newest accepted signing time of `channel` kept in `state_dir` (0 when there is none), and
// its atomic replacement (written beside it, then renamed over it). The writer throws IoError.
// The reader reads at most ACCEPTED_SIGNATURE_TIME_LIMIT + 1 bytes, and only from a regular file:
// a link, a FIFO, a device, a directory, a longer file or one that holds no time counts as none,
// and `problem` (when given) receives "Accepted signing time ignored: <path> <why>" for the log.
std::string accepted_signature_time_file(const std::string& channel);
std::int64_t read_accepted_signature_time(const std::filesystem::path& state_dir, const std::string& channel,
                                          std::string* problem = nullptr);
void write_accepted_signature_time(const std::filesystem::path& state_dir, const std::string& channel,
                                   std::int64_t timestamp);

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
