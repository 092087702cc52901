// resolve_download_url with a random package address against a fixed server address, and with a
// random server address too. Properties: only "download_url is empty" fails, absolute http(s)
// addresses come back unchanged, and with the fixed server the result is never empty and every
// address without a scheme of its own stays on that server, below its base path unless it climbs
// with "..".
//
// Input: one selector byte (even: fixed server, odd: random server), then with FuzzedDataProvider
// the server address (random case only) and the rest as the package address.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <string_view>

#include "launcher/base/errors.h"
#include "launcher/base/json_record.h"
#include "launcher/base/text.h"
#include "launcher/net/url_text.h"
#include "launcher/update_check/version_service.h"
#include "tests/fuzz/fuzz_support.h"

using namespace brellium;

namespace {

constexpr std::string_view FIXED_SERVER = "https://host.example/app";

// RFC 3986 scheme: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":", before any "/", "?" or "#".
bool has_scheme(std::string_view reference) {
  auto colon = reference.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!is_alpha(reference[0])) return false;
  for (std::size_t i = 1; i < colon; ++i) {
    char c = reference[i];
    if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// Whether the path part (before "?" or "#") has a ".." segment.
bool climbs(std::string_view reference) {
  reference = reference.substr(0, reference.find_first_of("?#"));
  std::size_t start = 0;
  for (;;) {
    auto end = reference.find('/', start);
    if (reference.substr(start, end - start) == "..") return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const bool fixed = input.ConsumeIntegral<uint8_t>() % 2 == 0;
  const std::string server = fixed ? std::string(FIXED_SERVER) : input.ConsumeRandomLengthString(512);
  const std::string address = input.ConsumeRemainingBytesAsString();

  Record local = Record::object();
  local["auth"]["server_url"] = server;
  Record remote = Record::object();
  remote["download_url"] = address;

  const std::string trimmed = trim_space(address);
  std::string url;
  try {
    url = resolve_download_url(local, remote);
  } catch (const LauncherError& e) {
    FUZZ_CHECK(trimmed.empty());
    FUZZ_CHECK(std::string_view(e.what()) == "download_url is empty");
    return 0;
  }
  FUZZ_CHECK(!trimmed.empty());
  if (starts_with(trimmed, "http://") || starts_with(trimmed, "https://")) {
    FUZZ_CHECK(url == trimmed);
    return 0;
  }
  // A server address that is not absolute may resolve to anything, even the empty reference
  // (strict resolution of "." against "h#x/"); the HTTP client then refuses it.
  if (!fixed) return 0;
  FUZZ_CHECK(!url.empty());

  std::string_view reference = trimmed;
  reference.remove_prefix(std::min(reference.size(), reference.find_first_not_of('/')));
  if (has_scheme(reference)) return 0;
  FUZZ_CHECK(starts_with(url, "https://host.example/"));
  if (!climbs(reference)) FUZZ_CHECK(starts_with(url, "https://host.example/app/"));
  return 0;
}
