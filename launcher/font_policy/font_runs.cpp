/*
 * Splits UTF-8 text into font runs by decoding one character at a time, classing it and appending
 * its original bytes to the current run or a new one. Since bytes are copied and never encoded
 * again, invalid input passes through unchanged.
 */
#include "launcher/font_policy/font_runs.h"

#include <cstddef>
#include <cstdint>

namespace brellium {

bool is_chinese_code_point(char32_t c) {
  // The range is taken whole, so kana and marks such as U+3002 count as Chinese too.
  if (c >= 0x2E80 && c <= 0x9FFF) return true;
  if (c >= 0xF900 && c <= 0xFAFF) return true;
  if (c >= 0xFE30 && c <= 0xFE4F) return true;
  if (c >= 0x20000 && c <= 0x323AF) return true;
  switch (c) {
    case 0xFF0C:
    case 0xFF0E:
    case 0xFF1A:
    case 0xFF1B:
    case 0xFF01:
    case 0xFF1F:
    case 0xFF08:
    case 0xFF09:
    case 0xFF3B:
    case 0xFF3D:
    case 0xFF5B:
    case 0xFF5D: return true;
    default: return false;
  }
}

namespace {

struct Decoded {
  char32_t code_point;  // 0xFFFFFFFF for a byte that is not valid UTF-8
  std::size_t length;   // bytes taken, at least 1
};

// Lies above U+10FFFF, so no decoded character can equal it.
constexpr char32_t INVALID = 0xFFFFFFFF;

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Decodes one character at `pos`; accepts the overlong C0 80 (Tcl's NUL) and lone surrogates.
Decoded decode_one(std::string_view s, std::size_t pos) {
  // Plain char may be signed, which would break the comparisons with 0x80 and above.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  const std::size_t left = s.size() - pos;
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1};
  if (b0 == 0xC0 && left >= 2 && byte(1) == 0x80) return {0, 2};
  if (b0 >= 0xC2 && b0 <= 0xDF && left >= 2 && is_continuation(byte(1))) {
    return {static_cast<char32_t>(((b0 & 0x1F) << 6) | (byte(1) & 0x3F)), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF && left >= 3 && is_continuation(byte(1)) && is_continuation(byte(2))) {
    char32_t c = ((b0 & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    // Overlong forms such as E0 80 80 land here; only the first byte is consumed, and the next
    // ones are judged in turn.
    if (c < 0x800) return {INVALID, 1};
    return {c, 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4 && left >= 4 && is_continuation(byte(1)) && is_continuation(byte(2)) &&
      is_continuation(byte(3))) {
    char32_t c = ((b0 & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
    if (c < 0x10000 || c > 0x10FFFF) return {INVALID, 1};
    return {c, 4};
  }
  return {INVALID, 1};
}

Decoded decode_character(std::string_view s, std::size_t pos) {
  Decoded d = decode_one(s, pos);
  // ED A1 80 ED B0 80 decodes to D840 and DC00, and 0x10000 + (0x40 << 10) + 0 gives U+20000 with
  // length 6. A surrogate without its partner keeps length 3.
  if (d.length == 3 && d.code_point >= 0xD800 && d.code_point <= 0xDBFF && pos + 3 < s.size()) {
    Decoded low = decode_one(s, pos + 3);
    if (low.length == 3 && low.code_point >= 0xDC00 && low.code_point <= 0xDFFF) {
      char32_t c = 0x10000 + ((d.code_point - 0xD800) << 10) + (low.code_point - 0xDC00);
      return {c, 6};
    }
  }
  return d;
}

}  // namespace

std::vector<FontRun> font_runs(std::string_view utf8) {
  std::vector<FontRun> runs;
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    const Decoded d = decode_character(utf8, pos);
    const bool chinese = d.code_point != INVALID && is_chinese_code_point(d.code_point);
    const std::string_view family = chinese ? FONT_FAMILY : LATIN_FONT;
    // A run is created only when a character is about to be added, so none stays empty.
    if (runs.empty() || runs.back().family != family) runs.push_back({std::string(family), {}});
    runs.back().text.append(utf8.substr(pos, d.length));
    pos += d.length;
  }
  return runs;
}

}  // namespace brellium
