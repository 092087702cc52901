#include "launcher/base/text.h"

namespace brellium {

std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

namespace {

// The length of the valid UTF-8 sequence at the start of `s` and its code point, or 0 when the
// first byte does not start one (no overlong forms, surrogates or values past U+10FFFF).
std::size_t utf8_sequence(std::string_view s, char32_t& code_point) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(0);
  std::size_t length;
  char32_t cp;
  if (lead < 0x80) {
    code_point = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, cp = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, cp = lead & 0x07;
  } else {
    return 0;
  }
  if (s.size() < length) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(k) & 0x3F);
  }
  if ((length == 3 && cp < 0x800) || (length == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  code_point = cp;
  return length;
}

}  // namespace

std::string trim_space(std::string_view s) {
  // Walk the text once: `begin` ends up after the leading white space, `end` after the last
  // character that is not white space.
  std::size_t begin = 0, end = 0;
  bool leading = true;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    std::size_t length = utf8_sequence(s.substr(i), cp);
    const bool space = length != 0 && is_white_space(cp);
    if (length == 0) length = 1;  // an invalid byte is an ordinary character
    i += length;
    if (space) {
      if (leading) begin = i;
    } else {
      leading = false;
      end = i;
    }
  }
  return end > begin ? std::string(s.substr(begin, end - begin)) : std::string();
}

std::string_view trim_space_latin1(std::string_view s) {
  const auto space = [](char c) { return is_white_space(static_cast<unsigned char>(c)); };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

std::string fill_message_inserts(std::string_view message, std::string_view subject) {
  std::string out;
  out.reserve(message.size());
  for (std::size_t i = 0; i < message.size(); ++i) {
    const auto is_digit = [&](std::size_t at) {
      return at < message.size() && message[at] >= '0' && message[at] <= '9';
    };
    if (message[i] != '%' || !is_digit(i + 1) || message[i + 1] == '0') {
      if (message[i] == '%' && i + 1 < message.size() && message[i + 1] == '%') out += message[i++];
      out += message[i];
      continue;
    }
    std::size_t end = i + 2;
    if (is_digit(end)) ++end;
    if (end < message.size() && message[end] == '!') {
      const std::size_t close = message.find('!', end + 1);
      if (close != std::string_view::npos) end = close + 1;
    }
    out += subject;
    i = end - 1;
  }
  return out;
}

}  // namespace brellium
