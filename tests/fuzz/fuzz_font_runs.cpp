// font_runs on arbitrary bytes: the runs concatenate back to the input byte for byte, no run is
// empty, the families alternate and are the two of the policy, and for well-formed UTF-8 every
// character of a run has its run's family.
#include <cstdint>
#include <string>
#include <string_view>

#include "launcher/base/json_record.h"
#include "launcher/font_policy/font_runs.h"
#include "tests/fuzz/fuzz_support.h"

using namespace brellium;

namespace {

// Decodes well-formed UTF-8 (checked beforehand with is_valid_utf8).
std::u32string decode(std::string_view text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    const int length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t cp = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
    for (int k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out.push_back(cp);
    i += static_cast<std::size_t>(length);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<FontRun> runs = font_runs(text);

  std::string joined;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const FontRun& run = runs[i];
    FUZZ_CHECK(!run.text.empty());
    FUZZ_CHECK(run.family == FONT_FAMILY || run.family == LATIN_FONT);
    if (i > 0) FUZZ_CHECK(run.family != runs[i - 1].family);
    joined += run.text;
  }
  FUZZ_CHECK(joined == text);
  FUZZ_CHECK(runs.empty() == text.empty());

  // Surrogates are not well-formed UTF-8, so the pairs font_runs joins never reach this check.
  if (is_valid_utf8(text)) {
    for (const FontRun& run : runs) {
      FUZZ_CHECK(is_valid_utf8(run.text));  // no character is split between runs
      const bool chinese = run.family == FONT_FAMILY;
      for (char32_t cp : decode(run.text)) FUZZ_CHECK(is_chinese_code_point(cp) == chinese);
    }
  }
  return 0;
}
