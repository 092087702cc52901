/*
 * Compares exact output strings of the encoders and the resolver, with no fixture or network.
 * Encoding is checked by byte class, and resolution by a table run against one fixed base.
 */
#include "launcher/net/url_text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace brellium {
namespace {

TEST(FormEncode, KeepsUnreservedEncodesTheRest) {
  EXPECT_EQ(form_encode("AZaz09-._~"), "AZaz09-._~");
  // The literal "+" must become %2B, since a bare "+" already stands for a space.
  EXPECT_EQ(form_encode("a b+c&d=e/f?"), "a+b%2Bc%26d%3De%2Ff%3F");
  // Two characters of three UTF-8 bytes each give six escapes, one per byte.
  EXPECT_EQ(form_encode("\xE6\xB5\x8B\xE8\xAF\x95"), "%E6%B5%8B%E8%AF%95");
  // The explicit length 3 keeps the leading zero byte, which would otherwise end the literal at
  // once.
  EXPECT_EQ(form_encode(std::string("\0\x7F%", 3)), "%00%7F%25");
  EXPECT_EQ(form_encode({{"current_version", "1.0"}, {"channel", "beta 1"}}), "current_version=1.0&channel=beta+1");
}

TEST(ResolveReference, Rfc3986Examples) {
  // The last segment is "d;p", so a relative path replaces the parameter along with the name, and
  // the query goes too.
  const std::string base = "http://a/b/c/d;p?q";
  std::pair<std::string, std::string> cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {";x", "http://a/b/c/;x"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      {"http:g", "http:g"},
  };
  // Streaming ref names the failing row, and EXPECT lets the remaining rows run.
  for (const auto& [ref, expected] : cases) EXPECT_EQ(resolve_reference(base, ref), expected) << ref;
}

}  // namespace
}  // namespace brellium
