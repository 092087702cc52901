#include "launcher/signing/accepted_signature_time.h"

#include <cctype>
#include <system_error>

#include "launcher/base/errors.h"
#include "launcher/base/file_writer.h"
#include "launcher/base/json_record.h"
#include "launcher/base/text.h"
#include "launcher/signing/trusted_comment.h"

namespace brellium {

std::string accepted_signature_time_file(const std::string& channel) {
  if (channel == "stable") return ACCEPTED_SIGNATURE_TIME_FILE;
  // Letters, digits, "-" and "_" as they are, every other byte as %XX (so no name can climb out of
  // the state directory); a very long name is cut and told apart by a hash of the whole.
  static const char hex[] = "0123456789ABCDEF";
  std::string name;
  for (unsigned char c : channel) {
    if (std::isalnum(c) != 0 && c < 0x80) {
      name += static_cast<char>(c);
    } else if (c == '-' || c == '_') {
      name += static_cast<char>(c);
    } else {
      name += '%';
      name += hex[c >> 4];
      name += hex[c & 15];
    }
  }
  if (name.size() > 64) {
    std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
    for (unsigned char c : channel) hash = (hash ^ c) * 1099511628211ull;
    name.resize(47);
    name += '-';
    for (int shift = 60; shift >= 0; shift -= 4) name += hex[(hash >> shift) & 15];
  }
  return std::string(ACCEPTED_SIGNATURE_TIME_FILE) + "-" + name;
}

std::int64_t read_accepted_signature_time(const std::filesystem::path& state_dir, const std::string& channel,
                                          std::string* problem) {
  const auto path = state_dir / accepted_signature_time_file(channel);
  auto ignored = [&](const std::string& why) -> std::int64_t {
    if (problem) *problem = "Accepted signing time ignored: " + path_to_utf8(path) + " " + why;
    return 0;
  };
  // Only a regular file is read (a link is followed, as the system does), never a FIFO or device
  // that could hang the start or feed it without end: the file is opened once and the opened file
  // is checked, so nothing can take the name's place between the check and the read.
  std::string text;
  try {
    text = read_file_bytes(path, ACCEPTED_SIGNATURE_TIME_LIMIT + 1);
  } catch (const IoError& e) {
    // What is at the name now only chooses the words for the log.
    std::error_code ec;
    const auto type = std::filesystem::status(path, ec).type();
    if (type == std::filesystem::file_type::not_found) return 0;
    if (!ec && type != std::filesystem::file_type::regular) return ignored("is not a regular file");
    // The system's reason, without the failure's own "cannot <verb> <path>: ".
    const std::string text = e.what();
    const std::string named = path_to_utf8(path) + ": ";
    const std::size_t at = text.find(named);
    return ignored("cannot be read: " + (at == std::string::npos ? text : text.substr(at + named.size())));
  }
  if (text.size() > ACCEPTED_SIGNATURE_TIME_LIMIT) {
    return ignored("is longer than " + std::to_string(ACCEPTED_SIGNATURE_TIME_LIMIT) + " bytes");
  }
  std::string_view line(text);
  line = line.substr(0, line.find('\n'));
  std::int64_t value = 0;
  if (!read_unix_seconds(line, value)) return ignored("holds no time");
  return value;
}

void write_accepted_signature_time(const std::filesystem::path& state_dir, const std::string& channel,
                                   std::int64_t timestamp) {
  write_file_atomically(state_dir / accepted_signature_time_file(channel), std::to_string(timestamp) + "\n");
}

}  // namespace brellium
