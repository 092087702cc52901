// The version-response reader and what the launcher does with the response: the update decision
// and the download addresses, for a fixed local record. Properties: only the documented failures
// come out, the address list starts with the resolved primary address, holds no duplicates and
// no empty entries, and an update is never decided without a package address.
#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "launcher/base/errors.h"
#include "launcher/base/json_record.h"
#include "launcher/net/url_text.h"
#include "launcher/update_check/version_service.h"
#include "launcher/base/text.h"
#include "tests/fuzz/fuzz_support.h"

using namespace brellium;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Record local = parse_json_text(
      R"({"version": "1.0.68", "channel": "stable", "auth": {"server_url": "https://updates.example/app///"}})", false);

  const std::string_view body(reinterpret_cast<const char*>(data), size);
  Record remote;
  try {
    remote = parse_json_text(body, /*allow_bom=*/false);
  } catch (const JsonError&) {
    return 0;
  }
  FUZZ_CHECK(body.substr(0, 3) != "\xEF\xBB\xBF");
  if (!remote.is_object()) return 0;  // "version response is invalid"

  const bool update = should_update(local, remote);
  const std::string download_url = trim_space(member_text(remote, "download_url"));
  if (update) FUZZ_CHECK(!download_url.empty());

  std::vector<std::string> urls;
  try {
    urls = resolve_download_urls(local, remote);
  } catch (const LauncherError& e) {
    FUZZ_CHECK(download_url.empty());
    FUZZ_CHECK(std::string_view(e.what()) == "download_url is empty");
    return 0;
  }
  FUZZ_CHECK(!download_url.empty());
  FUZZ_CHECK(!urls.empty());
  FUZZ_CHECK(urls.front() == resolve_download_url(local, remote));
  std::set<std::string> seen;
  for (const std::string& url : urls) {
    FUZZ_CHECK(!url.empty());
    FUZZ_CHECK(seen.insert(url).second);
  }
  return 0;
}
