#include "launcher/base/log.h"

#include <cstdio>
#include <ctime>
#include <iostream>
#include <system_error>
#include <vector>

#include "launcher/base/errors.h"
#include "launcher/base/file_system.h"
#include "launcher/base/install_paths.h"
#include "launcher/base/json_record.h"
#include "launcher/base/platform.h"
#include "launcher/base/text.h"

namespace brellium {

std::string to_platform_text(std::string_view text) {
  if (!platform::is_windows()) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

std::string local_time_text(const char* format) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &now);
#else
  localtime_r(&now, &tm);
#endif
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

namespace {

// One write on a file opened for appending, so entries of concurrent launchers stay whole. A link
// at the log's name is followed: an administrator may send the log elsewhere.
void append_whole(const std::filesystem::path& file, const std::string& data) {
  platform::OutputFile out = platform::OutputFile::open(file, /*append=*/true);
  out.write(data.data(), data.size());
  out.close();
}

}  // namespace

std::string escape_control_text(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto escape = [&](std::string& out, unsigned code) {
    out += "<U+00";
    out += kHex[code >> 4];
    out += kHex[code & 0x0F];
    out += '>';
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || c == '\t') {
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      escape(out, c);
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // U+0080..U+009F in UTF-8; U+0085 (next line) breaks lines in some viewers.
      escape(out, static_cast<unsigned char>(text[++i]));  // the code point's low byte
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

namespace {

void write_entry(const InstallPaths& p, std::string_view message) {
  try {
    try {
      make_state_directory(p);
    } catch (...) {
      // The open below fails and says nothing: a log that cannot be written is skipped.
    }
    std::string entry = "[";  // appended piece by piece: GCC 12 warns falsely on "[" + string
    entry += local_time_text("%Y-%m-%d %H:%M:%S");
    entry += "] ";
    // Texts built from outside data (an address, a server's message) can be of any length: an
    // entry keeps its first LOG_ENTRY_LIMIT bytes, cut at a character boundary, and says so.
    // Only the head that can fill an entry is prepared (the steps below never shorten a text).
    const std::string_view head = message.substr(0, LOG_ENTRY_LIMIT + 4);
    // Texts from outside (an HTTP reason phrase in Latin-1, a tool's message) may be any bytes;
    // the log stays valid UTF-8 and control characters become visible.
    const std::string text = escape_control_text(replace_invalid_utf8(head));
    if (text.size() > LOG_ENTRY_LIMIT) {
      std::size_t cut = LOG_ENTRY_LIMIT;
      while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
      entry.append(text, 0, cut);
      entry += " [" + std::to_string(text.size() - cut + (message.size() - head.size())) + " more bytes cut]";
    } else {
      entry += text;
    }
    entry += '\n';
    // A FIFO planted at the log's name would hang every entry: it is removed (which logs itself,
    // through here, once the name is free).
    remove_special_file(p, p.log_file);
    append_whole(p.log_file, to_platform_text(entry));
  } catch (...) {
    // A log that cannot be written (read-only install root, full disk) must not stop the launcher.
  }
}

}  // namespace

void log(const InstallPaths& p, std::string_view message) { write_entry(p, message); }

void notify_user(const InstallPaths& paths, const std::string& title, const std::string& message) {
  log(paths, title + ": " + message);
  bool shown = false;
  try {
    shown = platform::show_notice_box(title, message);
  } catch (...) {
    shown = false;
  }
  if (!shown) {
    std::cout << title << '\n' << message << '\n' << std::flush;
  }
}

}  // namespace brellium
