#include "launcher/base/log.h"

#include <fcntl.h>

#include <cstdio>
#include <ctime>
#include <iostream>
#include <system_error>

#include "launcher/base/errors.h"
#include "launcher/base/install_paths.h"
#include "launcher/base/json_record.h"
#include "launcher/base/platform.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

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

// One write on a file opened for appending, so entries of concurrent launchers stay whole.
bool append_whole(const std::filesystem::path& file, const std::string& data) {
#ifdef _WIN32
  int fd = _wopen(file.wstring().c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY, 0666);
  if (fd < 0) return false;
  int n = _write(fd, data.data(), static_cast<unsigned>(data.size()));
  _close(fd);
  return n == static_cast<int>(data.size());
#else
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  ssize_t n = ::write(fd, data.data(), data.size());
  ::close(fd);
  return n == static_cast<ssize_t>(data.size());
#endif
}

}  // namespace

void log(const InstallPaths& p, std::string_view message) {
  try {
    std::error_code ec;
    std::filesystem::create_directories(p.state_dir, ec);
    std::string entry = "[" + local_time_text("%Y-%m-%d %H:%M:%S") + "] ";
    // Texts built from outside data (an address, a server's message) can be of any length: an
    // entry keeps its first LOG_ENTRY_LIMIT bytes, cut at a character boundary, and says so.
    if (message.size() > LOG_ENTRY_LIMIT) {
      std::size_t cut = LOG_ENTRY_LIMIT;
      while (cut > 0 && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80) --cut;
      entry.append(replace_invalid_utf8(message.substr(0, cut)));
      entry += " [" + std::to_string(message.size() - cut) + " more bytes cut]";
    } else {
      // Texts from outside (an HTTP reason phrase in Latin-1, a tool's message) may be any
      // bytes; the log stays valid UTF-8.
      entry.append(replace_invalid_utf8(message));
    }
    entry += '\n';
    append_whole(p.log_file, to_platform_text(entry));
  } catch (...) {
    // A log that cannot be written (read-only install root, full disk) must not stop the launcher.
  }
}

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

void remove_path(const std::filesystem::path& path) {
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
