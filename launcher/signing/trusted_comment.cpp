/*
 * Converts between the text of a trusted comment and its fields. Reading is strict about the
 * fields it knows, refusing repeated ones and unreadable times, and skips the rest. The two
 * writers produce tab-separated text that the reader accepts.
 */
#include "launcher/signing/trusted_comment.h"

#include <charconv>
#include <system_error>

#include "launcher/base/errors.h"

namespace brellium {

bool read_unix_seconds(std::string_view text, std::int64_t& out) {
  // The largest 18-digit number is below the 64-bit limit of about 9.22e18, so the conversion
  // cannot overflow.
  if (text.empty() || text.size() > 18) return false;
  for (char c : text) {
    // Needed because from_chars would accept a leading minus sign.
    if (c < '0' || c > '9') return false;
  }
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

TrustedComment parse_trusted_comment(std::string_view comment) {
  TrustedComment fields;
  bool have_timestamp = false;
  bool have_expires = false;
  std::size_t at = 0;
  while (at < comment.size()) {
    std::size_t end = comment.find_first_of(" \t", at);
    if (end == std::string_view::npos) end = comment.size();
    std::string_view field = comment.substr(at, end - at);
    // May end up one past the size after the last field, which simply ends the loop.
    at = end + 1;
    // Two separators in a row give an empty field.
    if (field.empty()) continue;
    std::size_t colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = field.substr(0, colon);
    // Split at the first colon only, so a value may contain further colons.
    std::string_view value = field.substr(colon + 1);
    if (name == "timestamp" || name == "expires") {
      bool& seen = name == "timestamp" ? have_timestamp : have_expires;
      if (seen) throw LauncherError("trusted comment names " + std::string(name) + " twice");
      if (!read_unix_seconds(value, name == "timestamp" ? fields.timestamp : fields.expires)) {
        throw LauncherError("trusted comment has an unreadable " + std::string(name));
      }
      seen = true;
    } else if (name == "channel") {
      // The optional doubles as the "seen" mark: "channel:" with no value still counts as named.
      if (fields.channel) throw LauncherError("trusted comment names channel twice");
      fields.channel = std::string(value);
    } else if (name == "role") {
      if (fields.role) throw LauncherError("trusted comment names role twice");
      fields.role = std::string(value);
    }
  }
  if (!have_timestamp) throw LauncherError("trusted comment has no timestamp");
  if (!have_expires) throw LauncherError("trusted comment has no expires");
  return fields;
}

// The channel must contain no space or tab, since the reader would end the value there.
std::string make_trusted_comment(std::int64_t timestamp, std::int64_t expires, const std::string& channel) {
  return "timestamp:" + std::to_string(timestamp) + "\texpires:" + std::to_string(expires) + "\tchannel:" + channel +
         "\tfile:version";
}

std::string make_freshness_comment(std::int64_t timestamp, std::int64_t expires, const std::string& channel) {
  return "timestamp:" + std::to_string(timestamp) + "\texpires:" + std::to_string(expires) + "\tchannel:" + channel +
         "\trole:" + FRESHNESS_ROLE + "\tfile:version";
}

// Compares the characters, not the pointers. Without a role the result is false.
bool TrustedComment::is_freshness() const { return role == FRESHNESS_ROLE; }

}  // namespace brellium
