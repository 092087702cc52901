#include "launcher/download/package_request.h"

#include <algorithm>
#include <cctype>
#include <memory>

#include "launcher/base/errors.h"
#include "launcher/base/log.h"
#include "launcher/base/text.h"

namespace brellium {

HttpRequest _request_for(const std::string& url, std::optional<ByteRange> byte_range, const std::string& method) {
  HttpRequest request;
  request.url = url;
  request.method = method;
  request.headers.emplace_back("User-Agent", PACKAGE_USER_AGENT);
  if (byte_range) {
    request.headers.emplace_back(
        "Range", "bytes=" + std::to_string(byte_range->first) + "-" + std::to_string(byte_range->second));
  }
  return request;
}

std::uint64_t parse_decimal_length(std::string_view value) {
  if (value.empty() || value.size() > 19) return 0;  // 19 digits always fit in 64 bits
  std::uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

std::uint64_t _parse_content_range(std::string_view value) {
  auto slash = value.rfind('/');
  if (slash == std::string_view::npos) return 0;
  return parse_decimal_length(trim_space_latin1(value.substr(slash + 1)));
}

bool is_http_address(std::string_view url) {
  std::string head = to_lower_ascii(url.substr(0, 8));
  return head.rfind("http://", 0) == 0 || head.rfind("https://", 0) == 0;
}

ProbeResult _probe_parallel_download(const std::string& url, const UpdateContext& context, TransferMeter* meter) {
  // The total HEAD announces with byte ranges is checked against the range probe: a server whose
  // two answers disagree is not trusted with ranges (the whole-file download then stops at the
  // length its GET announces). A range probe that fails outright leaves HEAD's answer standing.
  std::uint64_t head_total = 0;
  try {
    HttpRequest head = _request_for(url, std::nullopt, "HEAD");
    head.while_waiting = keep_alive_and_check_function(context, meter);
    head.timeout_seconds = context.env.limits().probe_timeout_seconds;
    auto response = http_open(head);
    std::uint64_t total = parse_decimal_length(response->header("Content-Length").value_or(""));
    std::string accept_ranges = to_lower_ascii(response->header("Accept-Ranges").value_or(""));
    response->close();
    if (total != 0 && accept_ranges.find("bytes") != std::string::npos) head_total = total;
  } catch (...) {
    log(context.paths, "Download HEAD probe skipped: " + current_failure_text());
  }
  try {
    HttpRequest probe = _request_for(url, ByteRange{0, 0});
    probe.while_waiting = keep_alive_and_check_function(context, meter);
    probe.timeout_seconds = context.env.limits().probe_timeout_seconds;
    auto response = http_open(probe);
    int status = response->status();
    std::uint64_t total = _parse_content_range(response->header("Content-Range").value_or(""));
    response->close();  // the body (one byte, or a whole package from a server ignoring ranges) is not read
    if (head_total != 0 && (status != 206 || total != head_total)) {
      log(context.paths, "Download probes disagree: HEAD announced " + std::to_string(head_total) +
                             " bytes, the range probe " +
                             (status == 206 ? std::to_string(total) + " bytes" : "HTTP " + std::to_string(status)));
      return {total, false};
    }
    return {total, status == 206 && total > 0};
  } catch (...) {
    log(context.paths, "Download range probe skipped: " + current_failure_text());
    // A failed range probe contradicts nothing: HEAD's answer stands (and a total no disk could
    // hold is refused before the parts are fetched).
    if (head_total != 0) return {head_total, true};
  }
  return {0, false};
}

}  // namespace brellium
