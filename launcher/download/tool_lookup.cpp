/*
 * Tries one candidate per PATH entry, left to right, so an earlier directory wins over a later
 * one.
 */
#include "launcher/download/tool_lookup.h"

#include <system_error>

#include "launcher/base/platform.h"
#include "launcher/base/text.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace brellium {

std::optional<std::filesystem::path> find_executable_on_path(const std::string& name) {
  namespace fs = std::filesystem;
  const char separator = platform::is_windows() ? ';' : ':';
  std::string path_list = platform::getenv_utf8("PATH");
  std::size_t pos = 0;
  while (pos <= path_list.size()) {
    std::size_t end = path_list.find(separator, pos);
    if (end == std::string::npos) end = path_list.size();
    std::string dir = path_list.substr(pos, end - pos);
    // Advanced before the skips below, so each pass moves on; for "/a:/b" it goes 0, 3, 6 and the
    // loop ends.
    pos = end + 1;
    if (dir.empty()) continue;
    fs::path candidate = path_from_utf8(dir) / path_from_utf8(name);
    // With an error code, an unreadable directory counts as no match instead of throwing.
    std::error_code ec;
    if (!fs::is_regular_file(candidate, ec)) continue;
#ifndef _WIN32
    if (::access(candidate.c_str(), X_OK) != 0) continue;
#endif
    return candidate;
  }
  return std::nullopt;
}

}  // namespace brellium
