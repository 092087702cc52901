// Package requests and the probe that tells a package's size and whether its server serves
// byte ranges.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "launcher/base/update_context.h"
#include "launcher/download/transfer_meter.h"
#include "launcher/net/http_client.h"

namespace brellium {

inline constexpr const char* PACKAGE_USER_AGENT = "BrelliumCalcLauncher/1.0";

// An inclusive byte range (start, end).
using ByteRange = std::pair<std::uint64_t, std::uint64_t>;

// The request for one package address: the launcher's User-Agent and, with a range,
// "Range: bytes=start-end". Sends nothing. The timeout is the client's default until the
// caller sets it.
HttpRequest _request_for(const std::string& url, std::optional<ByteRange> byte_range = std::nullopt,
                         const std::string& method = "GET");

// The total size announced by a Content-Range value ("bytes 0-0/1234" gives 1234), or 0 when
// there is no "/" or the length is not plain decimal digits (for example "*").
std::uint64_t _parse_content_range(std::string_view value);

// A header value made only of decimal digits, as a number; 0 for anything else (including a
// value too large to count).
std::uint64_t parse_decimal_length(std::string_view value);

struct ProbeResult {
  std::uint64_t total = 0;  // 0 = unknown
  bool ranges_usable = false;
  bool operator==(const ProbeResult&) const = default;
};

// A HEAD probe, then always a GET of the range 0-0 whose body is never read: the range probe
// decides, and a HEAD whose total disagrees with it leaves ranges unused ("Download probes
// disagree: ..."). Never fails: a probe that fails is logged (to context.paths' log, "Download HEAD
// probe skipped: ..." / "Download range probe skipped: ...") and the other's answer stands; with
// both failed the answer is (0, false). With a `meter`, its bounds are checked while the probes
// wait.
ProbeResult _probe_parallel_download(const std::string& url, const UpdateContext& context,
                                     TransferMeter* meter = nullptr);

// True when `url` begins with "http://" or "https://" in any letter case: the only addresses the
// launcher hands to anything, so an address can never be read as an option by the transfer tool.
bool is_http_address(std::string_view url);

}  // namespace brellium
