// Text rules that must not depend on the platform's character types (wchar_t is 16 bits on
// Windows) or locale: form encoding of the version request and the font runs of status texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launcher/font_policy/font_runs.h"
#include "launcher/net/url_text.h"

namespace brellium {
namespace {

TEST(TextRulesWin, FormEncodingWorksOnUtf8Bytes) {
  EXPECT_EQ(form_encode("1.0.68 测试"), "1.0.68+%E6%B5%8B%E8%AF%95");
  EXPECT_EQ(form_encode({{"current_version", "1.0.68"}, {"channel", "稳定 a&b=c"}}),
            "current_version=1.0.68&channel=%E7%A8%B3%E5%AE%9A+a%26b%3Dc");
}

TEST(TextRulesWin, FontRunsKeepSupplementaryCharactersWhole) {
  const std::string kai(FONT_FAMILY);
  const std::string latin(LATIN_FONT);
  // U+20000 needs a surrogate pair in UTF-16; it is one Chinese character here.
  std::vector<FontRun> expected = {{kai, "下载"}, {latin, " 12 MB "}, {kai, "\xF0\xA0\x80\x80，完成"}};
  EXPECT_EQ(font_runs("下载 12 MB \xF0\xA0\x80\x80，完成"), expected);
}

}  // namespace
}  // namespace brellium
