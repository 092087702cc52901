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
// Invalid UTF-8 sequences in `message` are written as U+FFFD, so the log stays valid UTF-8.
// An entry is always one line: messages carry outside text (versions, addresses, a server's
// message, exception texts), so every control character in `message` (C0 including line feed,
// carriage return and tab, DEL, C1) is written as a visible escape (see escape_control_text)
// and no text can forge a log line. Never fails: a log that cannot be written is silently
// skipped.
void log(const InstallPaths& paths, std::string_view message);

// The same for the launcher's own multi-line texts (its notices, an application traceback):
// line feeds are kept, so the entry spans several lines and only the first carries the
// timestamp; every other control character is escaped as in log().
void log_lines(const InstallPaths& paths, std::string_view message);

// `text` with every control character written visibly: "\n", "\r", "\t", "\xHH" for the other C0
// characters and DEL, "\u00HH" for C1 (U+0080 to U+009F, from valid UTF-8). Line feeds stay as
// they are when `keep_line_feeds`. Backslashes themselves are not doubled (Windows paths stay
// readable); a log reader takes "\n" in an entry as the escape.
std::string escape_control_text(std::string_view text, bool keep_line_feeds = false);

// Logs "title: message" (log_lines: the notice keeps its line feeds), then shows a blocking notice (Windows) or writes title, line feed,
// message, line feed to standard output.
void notify_user(const InstallPaths& paths, const std::string& title, const std::string& message);

// The current local time formatted with strftime `format`.
std::string local_time_text(const char* format);

// Converts line feeds to the platform's line ending (CR LF on Windows, unchanged elsewhere).
std::string to_platform_text(std::string_view text);

}  // namespace brellium
