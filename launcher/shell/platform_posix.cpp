/*
 * Implements the platform calls for systems other than Windows, reading the executable path from
 * /proc and reporting notice boxes and named mutexes as unavailable.
 */
#include <cstdlib>
#include <system_error>

#include "launcher/shell/errors.h"
#include "launcher/shell/platform.h"

namespace brellium::platform {

std::filesystem::path executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw IoError("cannot determine the executable path: " + ec.message());
  auto resolved = std::filesystem::canonical(p, ec);
  // If the target cannot be resolved further, the link's own text is returned; only an unreadable
  // link throws.
  return ec ? p : resolved;
}

bool show_notice_box(const std::string&, const std::string&) { return false; }

MutexResult create_named_mutex(const std::string&) { return MutexResult::unavailable; }

std::string getenv_utf8(const char* name) {
  const char* v = std::getenv(name);
  // An unset variable and an empty one look the same to the caller.
  return v ? std::string(v) : std::string();
}

}  // namespace brellium::platform
