// Signed version responses: when the installed client's version.json holds `update.public_key`
// (a minisign public key), the version response must come with a detached minisign signature at
// the version address with ".minisig" appended to its path (query unchanged). The launcher checks
// signature and trusted comment over the exact response bytes before it reads anything from the
// response, and refuses a response signed before the newest one it has accepted (a replayed old
// offer) or past its expiry (a frozen server). Without the member nothing changes.
//
// Trusted comment: fields "name:value" separated by tabs or spaces, in any order, others ignored:
//   timestamp:<unix seconds>   when the response was signed (required)
//   expires:<unix seconds>     after this moment the response is refused (required)
//   channel:<name>             when present, must equal the client's channel
// e.g. "timestamp:1765800000\texpires:1768392000\tchannel:stable\tfile:version", which
// `minisign -S -t '...'` can write as well.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "launcher/base/install_paths.h"
#include "launcher/base/json_record.h"
#include "launcher/signing/minisign.h"

namespace brellium {

// The file in the state directory holding the newest accepted signing time (decimal seconds).
inline constexpr const char* ACCEPTED_SIGNATURE_TIME_FILE = "accepted_signature_time";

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

// The public key the installed client requires (`update.public_key`), or nothing when the member
// is absent or empty. LauncherError "update.public_key is invalid: <reason>".
std::optional<MinisignPublicKey> required_public_key(const Record& local);

// Everything the launcher checks about one signed response, given the signature file's text
// (nothing when the server has none), the current time, the newest accepted signing time (0 for
// none) and the client's channel. Throws LauncherError with one of the four texts above, `detail`
// (when given) receives the reason behind "is invalid". Returns the trusted comment.
TrustedComment check_signed_response(const MinisignPublicKey& key, std::string_view body,
                                     const std::optional<std::string>& signature_text, std::int64_t now,
                                     std::int64_t accepted_time, const std::string& channel,
                                     std::string* detail = nullptr);

// GETs a signature file: its text, or nothing when the server answers 404 or 410 or sends an
// empty body. NetworkError otherwise; LauncherError SIGNATURE_INVALID for an oversized body.
std::optional<std::string> fetch_signature_text(const std::string& url);

// The most the accepted signing time file holds: one line of decimal seconds.
inline constexpr std::size_t ACCEPTED_SIGNATURE_TIME_LIMIT = 32;

// The newest accepted signing time kept in `state_dir` (0 when there is none), and its atomic
// replacement (written beside it, then renamed over it). The writer throws IoError. The reader
// reads at most ACCEPTED_SIGNATURE_TIME_LIMIT + 1 bytes, and only from a regular file: a link, a
// FIFO, a device, a directory, a longer file or one that holds no time counts as none, and
// `problem` (when given) receives "Accepted signing time ignored: <path> <why>" for the log.
std::int64_t read_accepted_signature_time(const std::filesystem::path& state_dir, std::string* problem = nullptr);
void write_accepted_signature_time(const std::filesystem::path& state_dir, std::int64_t timestamp);

// The version request of the update passes: fetch_latest_version, plus, when the client requires
// a key, the signature check (the reason behind "is invalid" logged) and the update of the
// accepted signing time in the state directory.
Record fetch_verified_version(const Record& local, const InstallPaths& paths);

}  // namespace brellium
