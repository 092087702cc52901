// The trusted comment of a signed version response: fields "name:value" separated by tabs or
// spaces, in any order, others ignored:
//   timestamp:<unix seconds>   when the response was signed (required)
//   expires:<unix seconds>     after this moment the response is refused (required)
//   channel:<name>             must equal the client's channel; without it the response is for
//                              "stable" (so only a stable client accepts it)
//   role:freshness             a freshness signature (signed_response.h): it only refreshes what
//                              a release signature covers, and never counts as one
// e.g. "timestamp:1765800000\texpires:1768392000\tchannel:stable\tfile:version", which
// `minisign -S -t '...'` can write as well.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brellium {

inline constexpr const char* FRESHNESS_ROLE = "freshness";

struct TrustedComment {
  std::int64_t timestamp = 0;
  std::int64_t expires = 0;
  std::optional<std::string> channel;
  std::optional<std::string> role;

  // True when the comment says "role:freshness".
  bool is_freshness() const;
};

// Reads the fields above. LauncherError naming what is missing or malformed.
TrustedComment parse_trusted_comment(std::string_view comment);
// "timestamp:<t>\texpires:<e>\tchannel:<c>\tfile:version".
std::string make_trusted_comment(std::int64_t timestamp, std::int64_t expires, const std::string& channel);
// The freshness signature's comment:
// "timestamp:<t>\texpires:<e>\tchannel:<c>\trole:freshness\tfile:version".
std::string make_freshness_comment(std::int64_t timestamp, std::int64_t expires, const std::string& channel);

// Decimal seconds of at most 18 digits, nothing else: true and `out` set, or false.
bool read_unix_seconds(std::string_view text, std::int64_t& out);

}  // namespace brellium
