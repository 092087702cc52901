#include "launcher/base/json_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

// An integer's text is its decimal digits, also beyond 64 bits, where the parser alone would give
// floating-point text (1.2345678901234568e+29).
TEST(JsonRecordNumbers, IntegersKeepTheirDigits) {
  const std::pair<const char*, const char*> cases[] = {
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"-123456789012345678901234567890", "-123456789012345678901234567890"},
      {"18446744073709551615", "18446744073709551615"},  // the largest that fits
      {"18446744073709551616", "18446744073709551616"},  // one more
      {"-9223372036854775808", "-9223372036854775808"},
      {"-9223372036854775809", "-9223372036854775809"},
      {"42", "42"},
      {"1.5", "1.5"},
      {"1e30", "1e+30"},  // not an integer as written: stays a number
  };
  for (const auto& [number, text] : cases) {
    Record record = parse_json_text(std::string("{\"v\": [") + number + "], \"w\": " + number + "}", false);
    EXPECT_EQ(member_text(record, "w"), text) << number;
    EXPECT_FALSE(member_absent_or_empty(record, "w")) << number;
    EXPECT_EQ(record["v"].size(), 1u) << number;
  }
}

// A repeated member name keeps its last value (as Python reads it) and is named by its path, at
// any depth and inside arrays; equal names in different objects are no repetition.
TEST(JsonRecordRepeatedMembers, LastValueKeptAndEveryRepetitionNamed) {
  const std::string text = R"({"update": {"public_key": "RWQ", "enabled": true, "public_key": ""},
    "a": [1, {"b": 1, "b": 2}, [{"c": {}, "c": null}]], "update": {"public_key": "", "public_key": 0},
    "x": 1.5, "x": 123456789012345678901234567890, "b": 1})";
  std::vector<std::string> repeated;
  const Record record = parse_json_text(text, false, &repeated);
  EXPECT_EQ(repeated,
            (std::vector<std::string>{"update.public_key", "a[1].b", "a[2][0].c", "update", "update.public_key", "x"}));
  EXPECT_EQ(record["update"].dump(), R"({"public_key":0})");
  EXPECT_EQ(record["a"][1]["b"], 2);
  EXPECT_EQ(member_text(record, "x"), "123456789012345678901234567890");
  EXPECT_EQ(record, parse_json_text(text, false));  // the same record without the question
  repeated.clear();
  parse_json_text(R"({"a": {"k": 1}, "b": {"k": 1}, "k": [{"k": 1}, {"k": 2}]})", false, &repeated);
  EXPECT_TRUE(repeated.empty());
}

// Outside bytes are written with invalid sequences replaced, as the JSON writer of the
// diagnostics record does.
TEST(ReplaceInvalidUtf8, ReplacesOnlyInvalidSequences) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain \u6F88\u5C9A \"quoted\" \\ \n\t", "plain \u6F88\u5C9A \"quoted\" \\ \n\t"},
      {"Nicht gef\xFCnden", "Nicht gef\uFFFDnden"},  // a Latin-1 reason phrase
      {"\xE6\xBE", "\uFFFD"},                        // a cut sequence at the end
      {"a\xE6\xBE"
       "b",
       "a\uFFFDb"},
      {"\xC0\xAF", "\uFFFD\uFFFD"},  // overlong
      {std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(replace_invalid_utf8(bytes), text) << bytes;
    EXPECT_TRUE(is_valid_utf8(replace_invalid_utf8(bytes))) << bytes;
  }
}

}  // namespace
}  // namespace brellium
