#include "launcher/base/log.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <system_error>
#include <utility>
#include <vector>

#include "launcher/base/errors.h"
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
// planted at the log's name is replaced by a file, so entries never land at its target.
void append_whole(const std::filesystem::path& file, const std::string& data) {
  platform::OutputFile out = platform::OutputFile::open(file, /*append=*/true);
  out.write(data.data(), data.size());
  out.close();
}

// Makes `dir` a real directory (its parent is one already): a link there is removed, never
// followed, and a directory is made in its place; an entry of another kind (a file, a FIFO) is
// moved aside into `moved`. True when a link was replaced.
bool make_real_directory(const std::filesystem::path& dir, std::vector<std::pair<std::filesystem::path, std::filesystem::path>>& moved) {
  bool replaced = false;
  if (platform::is_link(dir)) {
    platform::remove_link(dir);
    replaced = true;
  }
  std::error_code ec;
  std::filesystem::create_directory(dir, ec);
  if (ec && ec == std::errc::file_exists) {
    moved.emplace_back(dir, move_entry_aside(dir));
    ec.clear();
    std::filesystem::create_directory(dir, ec);
  }
  if (ec) throw io_failure("create directory", dir, ec);
  return replaced;
}

}  // namespace

void make_state_directory(const InstallPaths& paths, const std::filesystem::path& below) {
  std::error_code ec;
  std::filesystem::create_directories(paths.root, ec);
  if (ec) throw io_failure("create directory", paths.root, ec);
  std::vector<std::filesystem::path> replaced;
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> moved;
  if (make_real_directory(paths.state_dir, moved)) replaced.push_back(paths.state_dir);
  if (!below.empty()) {
    std::filesystem::path dir = paths.state_dir;
    for (const auto& part : below.lexically_relative(paths.state_dir)) {
      if (part.empty() || part == "." || part == "..") throw io_failure("create directory", below, "not below the state directory");
      dir /= part;
      if (make_real_directory(dir, moved)) replaced.push_back(dir);
    }
  }
  // Only now: the entry itself goes through here and finds the directories in place.
  for (const auto& dir : replaced) log(paths, "Replaced a link by a directory: " + path_to_utf8(dir));
  for (const auto& [from, to] : moved) log_entry_moved_aside(paths, from, to);
}

std::filesystem::path move_entry_aside(const std::filesystem::path& path) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count();
  const std::filesystem::path base = path.filename().native() + path_from_utf8(".aside-" + std::to_string(seconds)).native();
  std::error_code ec;
  for (int n = 1; n <= 1000; ++n) {
    std::filesystem::path aside = path.parent_path() / base;
    if (n > 1) aside += path_from_utf8("-" + std::to_string(n));
    if (std::filesystem::exists(std::filesystem::symlink_status(aside, ec))) continue;
    std::filesystem::rename(path, aside, ec);
    if (ec) throw io_failure("move", path, aside, ec);
    return aside;
  }
  throw io_failure("move", path, "every name beside it is taken");
}

void log_entry_moved_aside(const InstallPaths& paths, const std::filesystem::path& from, const std::filesystem::path& to) {
  log(paths, "Moved an entry of the wrong kind aside: " + path_to_utf8(from) + " to " + path_to_utf8(to.filename()));
}


std::string escape_control_text(std::string_view text, bool keep_line_feeds) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n' && keep_line_feeds) {
      out += '\n';
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // U+0080..U+009F in UTF-8; U+0085 (next line) breaks lines in some viewers.
      const unsigned char low = static_cast<unsigned char>(text[++i]);  // the code point's low byte
      out += "\\u00";
      out += kHex[low >> 4];
      out += kHex[low & 0x0F];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

namespace {

void write_entry(const InstallPaths& p, std::string_view message, bool keep_line_feeds) {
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
    const std::string text = escape_control_text(replace_invalid_utf8(head), keep_line_feeds);
    if (text.size() > LOG_ENTRY_LIMIT) {
      std::size_t cut = LOG_ENTRY_LIMIT;
      while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
      entry.append(text, 0, cut);
      entry += " [" + std::to_string(text.size() - cut + (message.size() - head.size())) + " more bytes cut]";
    } else {
      entry += text;
    }
    entry += '\n';
    append_whole(p.log_file, to_platform_text(entry));
  } catch (...) {
    // A log that cannot be written (read-only install root, full disk) must not stop the launcher.
  }
}

}  // namespace

void log(const InstallPaths& p, std::string_view message) { write_entry(p, message, false); }

void log_lines(const InstallPaths& p, std::string_view message) { write_entry(p, message, true); }

void notify_user(const InstallPaths& paths, const std::string& title, const std::string& message) {
  log_lines(paths, title + ": " + message);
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

void remove_path(const std::filesystem::path& path) {
  // A link goes itself, whatever it points to (on Windows the library may take a junction for a
  // directory and empty its target).
  if (platform::is_link(path)) {
    platform::remove_link(path);
    return;
  }
  std::error_code ec;
  auto st = std::filesystem::symlink_status(path, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return;
    throw io_failure("inspect", path, ec);
  }
  if (st.type() == std::filesystem::file_type::not_found) return;
  if (st.type() == std::filesystem::file_type::directory) {
    std::filesystem::remove_all(path, ec);
  } else {
    std::filesystem::remove(path, ec);
  }
  if (ec) throw io_failure("remove", path, ec);
}

}  // namespace brellium
