#include "launcher/base/text.h"

#include <gtest/gtest.h>

namespace brellium {
namespace {

// Surrounding white space is what Python's str.strip() removes: an administrator's input method
// may put an ideographic space around an address or a digest.
TEST(TrimSpace, RemovesUnicodeWhiteSpaceAsPythonStripDoes) {
  const std::pair<std::string, std::string> cases[] = {
      {" \t\r\n\f\vhttp://h/c.zip \n", "http://h/c.zip"},
      {"http://h/c.zip\u3000", "http://h/c.zip"},  // ideographic space
      {"\u3000", ""},
      {"\u00A0\u0085\u1680\u2000\u2005\u200A\u2028\u2029\u202F\u205F x", "x"},
      {"\x1C\x1D\x1E\x1Fx\x1F", "x"},      // information separators
      {"a\u3000b", "a\u3000b"},            // inner white space stays
      {"\u200Bx\u200B", "\u200Bx\u200B"},  // zero-width space is not white space
      {"\u180Ex", "\u180Ex"},              // nor the Mongolian vowel separator
      {"\uFEFFx", "\uFEFFx"},              // nor the byte-order mark
      {"\xE3\x80x", "\xE3\x80x"},          // a cut U+3000 is no white space
      {" \xA0 ", "\xA0"},                  // a lone byte 0xA0 neither
      {"\xE3\x80\x80\xFF\xE3\x80\x80", "\xFF"},
      {"", ""},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(trim_space(text), expected) << text;
}

TEST(TrimSpace, Latin1HeaderValues) {
  EXPECT_EQ(trim_space_latin1(" \xA0\x85\x1C"
                              "77\t\xA0"),
            "77");
  EXPECT_EQ(trim_space_latin1("\xE3\x80\x80"), "\xE3\x80\x80");  // Latin-1 has no U+3000
  EXPECT_EQ(trim_space_latin1("\x20\x20"), "");
}

// Windows keeps the inserts of some system messages; no placeholder may reach the log.
TEST(FillMessageInserts, ReplacesInsertsOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"Bad EXE format for %1.", "Bad EXE format for curl.exe."},
      {"%1 is not a valid Win32 application.", "curl.exe is not a valid Win32 application."},
      {"%1 and %12 and %2!d!", "curl.exe and curl.exe and curl.exe"},
      {"100%% done, 50% left, %0, %x, %", "100%% done, 50% left, %0, %x, %"},
      {"no inserts", "no inserts"},
      {"", ""},
  };
  for (const auto& [message, filled] : cases) EXPECT_EQ(fill_message_inserts(message, "curl.exe"), filled) << message;
}

}  // namespace
}  // namespace brellium
