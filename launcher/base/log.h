// The log, user notices and the shared file-removal helper.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "launcher/base/install_paths.h"

namespace brellium {

// The longest text one log entry keeps (bytes); longer ones are cut with a note of how much.
inline constexpr std::size_t LOG_ENTRY_LIMIT = 16384;

// Appends "[%Y-%m-%d %H:%M:%S] " + message + line feed to paths.log_file (created with the state
// directory on demand), opening and closing the file for every entry, one write per entry.
// Invalid UTF-8 sequences in `message` are written as U+FFFD, so the log stays valid UTF-8.
// Never fails: a log that cannot be written is silently skipped.
void log(const InstallPaths& paths, std::string_view message);

// Logs "title: message", then shows a blocking notice (Windows) or writes title, line feed,
// message, line feed to standard output.
void notify_user(const InstallPaths& paths, const std::string& title, const std::string& message);

// Removes a directory tree, a file or nothing. Throws IoError when removal fails.
void remove_path(const std::filesystem::path& path);

// The current local time formatted with strftime `format`.
std::string local_time_text(const char* format);

// Converts line feeds to the platform's line ending (CR LF on Windows, unchanged elsewhere).
std::string to_platform_text(std::string_view text);

}  // namespace brellium
