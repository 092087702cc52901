// The version-response reader and what the launcher does with the response: the update decision,
// the download addresses and the offer read from it, for a fixed local record. Properties: only
// the documented failures come out, the address list starts with the resolved primary address,
// holds no duplicates and no empty entries, an update is never decided without a package address,
// the offer holds at most the address limit, a digest in lower case and a share from 0 to 100,
// and the reader that names repeated members reads the same record.
#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/base/errors.h"
#include "launcher/base/json_record.h"
#include "launcher/base/text.h"
#include "launcher/net/url_text.h"
#include "launcher/update_check/version_offer.h"
#include "launcher/update_check/version_service.h"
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
  std::vector<std::string> repeated;
  FUZZ_CHECK(parse_json_text(body, /*allow_bom=*/false, &repeated) == remote);
  if (!remote.is_object()) return 0;  // "version response is invalid"

  for (const bool is_signed : {false, true}) {
    VersionOffer offer;
    try {
      offer = read_version_offer(local, remote, is_signed);
    } catch (const LauncherError& e) {
      FUZZ_CHECK(is_signed);
      FUZZ_CHECK(std::string_view(e.what()).rfind("version response ", 0) == 0);
      continue;
    }
    FUZZ_CHECK(offer.urls.size() <= DOWNLOAD_ADDRESS_LIMIT);
    FUZZ_CHECK(offer.addresses_offered >= offer.urls.size());
    FUZZ_CHECK(offer.sha256 == to_lower_ascii(offer.sha256));
    FUZZ_CHECK(offer.rollout_percent >= 0 && offer.rollout_percent <= 100);
    FUZZ_CHECK(is_signed || offer.rollout_percent == 100);
    FUZZ_CHECK(offer.size == 0 || offer.ignored_size.empty());
    FUZZ_CHECK(offer.chunk_map_url.empty() == offer.chunk_map_sha256.empty());
  }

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
