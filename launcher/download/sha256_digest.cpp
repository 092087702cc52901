// The platform-neutral pieces of the digest: a digest of bytes in memory and its hexadecimal text.
#include "launcher/download/sha256_file.h"

namespace brellium {

Sha256Digest sha256_bytes(const void* data, std::size_t size) {
  Sha256Stream stream;
  stream.update(data, size);
  return stream.finish();
}

std::string digest_hex(const Sha256Digest& digest) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (std::uint8_t byte : digest) {
    // The high four bits come first: 0xa7 becomes "a7".
    out += hex[byte >> 4];
    out += hex[byte & 15];
  }
  return out;
}

bool parse_digest_hex(const std::string& text, Sha256Digest& digest) {
  // Checked before the loop, which reads two characters per byte without testing the bounds again.
  if (text.size() != digest.size() * 2) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Filled aside, so the caller's digest keeps its old value when a bad character turns up
  // halfway.
  Sha256Digest out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int high = nibble(text[2 * i]);
    const int low = nibble(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    // "3f" gives 3 * 16 + 15 = 63.
    out[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  digest = out;
  return true;
}

}  // namespace brellium
