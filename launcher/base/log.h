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

// Creates the state directory of `paths` (with the install root when missing) and, when `below`
// is given, the directories from the state directory down to `below` (paths.download_dir,
// paths.backup_dir, ...), each as a real directory: a link found where one of them belongs (a
// symbolic link; on Windows a symbolic link or a junction) is removed, never followed, and a
// directory is made in its place, so nothing the launcher writes there lands at the link's
// target. Each replaced link is logged "Replaced a link by a directory: <path>". The install
// root itself may be a link (the user's choice). An entry of another kind where one of these
// directories belongs (a file at "backups", say) is moved aside (move_entry_aside) and logged, so
// it cannot stop every later update. Throws IoError.
void make_state_directory(const InstallPaths& paths, const std::filesystem::path& below = {});

// Renames the entry at `path` to "<name>.aside-<unix seconds>" beside it ("-2", "-3", ... appended
// when taken) and returns the new path; never deletes it. Throws IoError.
std::filesystem::path move_entry_aside(const std::filesystem::path& path);
// Logs "Moved an entry of the wrong kind aside: <from> to <name of to>".
void log_entry_moved_aside(const InstallPaths& paths, const std::filesystem::path& from, const std::filesystem::path& to);

// Removes a directory tree, a file, a link (only the link, never what it points to) or nothing.
// Throws IoError when removal fails.
void remove_path(const std::filesystem::path& path);

// The current local time formatted with strftime `format`.
std::string local_time_text(const char* format);

// Converts line feeds to the platform's line ending (CR LF on Windows, unchanged elsewhere).
std::string to_platform_text(std::string_view text);

}  // namespace brellium
