#include "launcher/base/json_record.h"

#include <gtest/gtest.h>

#include <string>

#include "launcher/base/errors.h"

namespace brellium {
namespace {

std::string nested(int depth, const std::string& inner = "") {
  return std::string(static_cast<std::size_t>(depth), '[') + inner + std::string(static_cast<std::size_t>(depth), ']');
}

// A value nested a few hundred thousand levels deep used to overflow the stack when its member
// text was taken (writing it as JSON recurses per level); it is refused as a JSON failure.
TEST(JsonRecordDepth, DeepNestingIsAJsonFailureWhileOrdinaryDepthsRead) {
  const std::string deep = "{\"download_url\": " + nested(300000) + "}";
  EXPECT_THROW(parse_json_text(deep, false), JsonError);
  EXPECT_THROW(parse_json_text("{\"a\": " + nested(1000) + "}", false), JsonError);

  Record ok = parse_json_text("{\"a\": " + nested(999) + "}", false);
  EXPECT_EQ(value_text(ok["a"]), nested(999));
  // Brackets inside strings, escaped quotes included, do not count.
  Record text = parse_json_text("{\"a\": \"" + std::string(5000, '[') + "\\\"" + std::string(5000, '{') + "\"}", false);
  EXPECT_EQ(member_text(text, "a").size(), 10001u);
}

// One mark is allowed where the caller allows it; the JSON parser itself would skip a further one.
TEST(JsonRecordByteOrderMark, OnlyOneAllowedMarkIsSkipped) {
  const std::string bom = "\xEF\xBB\xBF";
  EXPECT_EQ(parse_json_text(bom + "{\"a\": 1}", true), parse_json_text("{\"a\": 1}", false));
  EXPECT_THROW(parse_json_text(bom + "{}", false), JsonError);
  EXPECT_THROW(parse_json_text(bom + bom + "{}", true), JsonError);
  EXPECT_THROW(parse_json_text(bom + " {}", false), JsonError);
}

}  // namespace
}  // namespace brellium
