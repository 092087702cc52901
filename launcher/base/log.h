// The log and user notices.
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
// A message with line feeds makes a multi-line entry: only its first line carries the timestamp.
// Invalid UTF-8 sequences in `message` are written as U+FFFD, so the log stays valid UTF-8, and
// every control character that could forge a line or drive a terminal (C0 but the line feed and
// the tab, DEL, C1) is written as "<U+XXXX>" (see escape_control_text). Never fails: a log that cannot be written is
// silently skipped.
void log(const InstallPaths& paths, std::string_view message);

// The same as log(), under the name its callers of multi-line texts use.
inline void log_lines(const InstallPaths& paths, std::string_view message) { log(paths, message); }

// `text` with every control character that could forge a line or drive a terminal written as
// "<U+XXXX>" (four upper-case hexadecimal digits): C0 including carriage return and escape, DEL, and
// C1 (U+0080 to U+009F, from valid UTF-8). The line feed and the tab stay as they are: a line feed
// makes a multi-line entry, a tab moves the text along one line. "<" and ">" cannot occur in a Windows file name, so an
// escape never reads like a path's text (a backslash in "C:\new" stays a backslash).
std::string escape_control_text(std::string_view text);

// Logs "title: message" (a multi-line entry when the notice has several lines), then shows a
// blocking notice (Windows) or writes title, line feed, message, line feed to standard output.
void notify_user(const InstallPaths& paths, const std::string& title, const std::string& message);

// The current local time formatted with strftime `format`.
std::string local_time_text(const char* format);

// Converts line feeds to the platform's line ending (CR LF on Windows, unchanged elsewhere).
std::string to_platform_text(std::string_view text);

}  // namespace brellium
