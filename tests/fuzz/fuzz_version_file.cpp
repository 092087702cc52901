// The version-file reader: parse_json_text with an optional byte-order mark, then the members the
// launcher reads from the local record. Only JsonError may come out; whatever parses is valid
// UTF-8, reads the same without the mark, and survives being written and read back.
#include <cstdint>
#include <string>
#include <string_view>

#include "launcher/base/errors.h"
#include "launcher/base/json_record.h"
#include "launcher/update_check/version.h"
#include "launcher/update_check/version_service.h"
#include "tests/fuzz/fuzz_support.h"

using namespace brellium;

namespace {

constexpr std::string_view BOM = "\xEF\xBB\xBF";

// The member reads of the update check and the diagnostics record on a parsed version file.
void read_members(const Record& local) {
  (void)member_text(local, "channel", "stable");
  (void)member_text(local, "ui_engine");
  (void)member_object(local, "update");
  const std::string version = member_text(local, "version", "0.0.0");
  FUZZ_CHECK(compare_versions(version, version) == 0);
  const std::string base = server_base_url(local);
  FUZZ_CHECK(base.empty() || base.back() != '/');
  if (!base.empty()) {
    const std::string url = version_request_url(local);
    FUZZ_CHECK(url.rfind(base + "/api/app/version?current_version=", 0) == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const bool has_bom = bytes.substr(0, BOM.size()) == BOM;
  const std::string_view body = has_bom ? bytes.substr(BOM.size()) : bytes;

  Record local;
  try {
    local = parse_json_text(bytes, /*allow_bom=*/true);
  } catch (const JsonError&) {
    // The mark changes nothing: the text without it fails as well.
    bool parsed_without = true;
    try {
      (void)parse_json_text(body, /*allow_bom=*/false);
    } catch (const JsonError&) {
      parsed_without = false;
    }
    FUZZ_CHECK(!parsed_without);
    return 0;
  }

  FUZZ_CHECK(is_valid_utf8(body));
  FUZZ_CHECK(parse_json_text(body, /*allow_bom=*/false) == local);
  if (has_bom) {
    // A version response may not carry the mark.
    bool refused = false;
    try {
      (void)parse_json_text(bytes, /*allow_bom=*/false);
    } catch (const JsonError&) {
      refused = true;
    }
    FUZZ_CHECK(refused);
  }
  // What the diagnostics record writes back reads the same.
  FUZZ_CHECK(parse_json_text(local.dump(), /*allow_bom=*/false) == local);
  if (local.is_object()) {
    try {
      read_members(local);
    } catch (const LauncherError&) {
      FUZZ_CHECK(false);  // a non-empty server address always gives a request address
    }
  }
  return 0;
}
