/*
 * Reads the local version record and puts version texts in order. A text is split at its dots, and
 * each piece is reduced to a string of decimal digits, so numbers of any length compare without
 * integer overflow. Comparison walks both lists piece by piece until one differs. The record is
 * refused when a member that governs signatures appears twice.
 */
#include "launcher/update_check/version.h"

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <system_error>

#include "launcher/base/errors.h"
#include "launcher/base/install_paths.h"
#include "launcher/update_check/unicode_digits.h"

namespace brellium {

Record load_local_version(const InstallPaths& paths) {
  const auto& file = paths.version_file;
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) {
    // A file that is merely absent leaves the error code clear; a set code means the path itself
    // could not be examined.
    if (ec) throw io_failure("examine", file, ec);
    throw LauncherError("version.json not found");
  }
  std::vector<std::string> repeated;
  Record local = read_json_file(file, &repeated);
  if (!local.is_object()) throw LauncherError("version.json is invalid");
  refuse_repeated_signing_members(repeated);
  return local;
}

void refuse_repeated_signing_members(const std::vector<std::string>& repeated_members) {
  // The record keeps the last of a repeated member: a key followed by "" would read as no key.
  for (const std::string& path : repeated_members) {
    for (const char* member : SIGNING_MEMBERS) {
      if (path == "update" || path == member) {
        throw LauncherError(std::string(member) + " is invalid: version.json names " + path + " more than once");
      }
    }
  }
}

int unicode_digit_value(char32_t cp) {
  const auto* begin = std::begin(UNICODE_DIGIT_ZEROS);
  const auto* end = std::end(UNICODE_DIGIT_ZEROS);
  // Finds the last digit zero not above the code point, which needs the table in ascending order.
  // For "7" (U+0037) that is U+0030, giving 7; for "A" (U+0041) the distance is 17, so the result
  // is -1.
  const auto* it = std::upper_bound(begin, end, static_cast<std::uint32_t>(cp));
  if (it == begin) return -1;
  std::uint32_t zero = *(it - 1);
  return cp - zero < 10 ? static_cast<int>(cp - zero) : -1;
}

namespace {

// Decodes one UTF-8 sequence at `i`; a malformed byte yields U+FFFD and advances by one.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  // Keeps the lead byte's payload bits: for three bytes the mask is 0xFF >> 4 = 0x0F.
  char32_t cp = len == 1 ? c : c & (0xFF >> (len + 1));
  for (int k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) {
      // Only the lead byte is skipped, so a digit after it still counts: E2 35 36 reads as U+FFFD,
      // "5", "6".
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  i += len;
  return cp;
}

std::string piece_number(std::string_view piece) {
  std::string digits;
  for (std::size_t i = 0; i < piece.size();) {
    int d = unicode_digit_value(next_code_point(piece, i));
    if (d < 0) continue;
    // Only zeros before the first other digit are dropped: "007" becomes "7", while "100" stays
    // whole.
    if (d == 0 && digits.empty()) continue;  // leading zeros carry no value
    digits += static_cast<char>('0' + d);
  }
  return digits.empty() ? "0" : digits;
}

int compare_numbers(const std::string& a, const std::string& b) {
  // Without leading zeros the longer number is the larger, so "10" beats "9"; equal lengths order
  // correctly as text.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

}  // namespace

VersionValue parse_version(std::string_view text) {
  VersionValue out;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    // An empty piece still takes its place as "0": "1..2" gives [1, 0, 2] and "1." gives [1, 0].
    out.push_back(piece_number(text.substr(start, dot == std::string_view::npos ? text.npos : dot - start)));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

int compare_versions(const VersionValue& left, const VersionValue& right) {
  static const std::string zero = "0";
  std::size_t n = std::max(left.size(), right.size());
  for (std::size_t i = 0; i < n; ++i) {
    int c = compare_numbers(i < left.size() ? left[i] : zero, i < right.size() ? right[i] : zero);
    if (c != 0) return c;
  }
  return 0;
}

int compare_versions(std::string_view left, std::string_view right) {
  return compare_versions(parse_version(left), parse_version(right));
}

}  // namespace brellium
