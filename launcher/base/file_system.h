// The state directory and the removal of a path: the file-system steps every module shares.
#pragma once

#include <cstdint>
#include <filesystem>

#include "launcher/base/env.h"
#include "launcher/base/install_paths.h"

namespace brellium {

// Creates the state directory of `paths` (with the install root when missing) and, when `below`
// is given, the directories from the state directory down to `below` (paths.download_dir,
// paths.backup_dir, ...). Links are followed as the system follows them: an administrator may
// link the state directory, `backups` or `downloads` to another place, and the launcher uses that
// place. An entry of another kind where a directory below the state directory belongs (a file at
// "backups", say) is moved aside (move_entry_aside) and logged, so it cannot stop every later
// update (its name's time as `env` tells it); the state directory itself is never moved. Throws
// IoError. Without `below` nothing is moved, so the log and the diagnostics record, written with no
// Env at hand, need none.
void make_state_directory(const InstallPaths& paths);
void make_state_directory(const InstallPaths& paths, const std::filesystem::path& below, Env& env);

// Renames the entry at `path` to "<name>.aside-<unix seconds>" beside it (the time as `env` tells
// it; "-2", "-3", ... appended when taken) and returns the new path; never deletes it. Throws IoError.
std::filesystem::path move_entry_aside(const std::filesystem::path& path, Env& env);
// Logs "Moved an entry of the wrong kind aside: <from> to <name of to>".
void log_entry_moved_aside(const InstallPaths& paths, const std::filesystem::path& from,
                           const std::filesystem::path& to);

// Whether the entry at `path` itself (a link not followed) is a FIFO, a device or a socket.
bool is_special_file(const std::filesystem::path& path);

// A FIFO, device or socket at the name of one of the launcher's state files (the log, the
// diagnostics record, the journal, the update lock) would hang the launcher or stop its use of the
// name for good: it holds no data, so it is removed and logged ("Removed an entry of the wrong
// kind: <path>"). A link (the administrator's, followed) and a directory stay; opening the name
// then fails at once. Never throws.
void remove_special_file(const InstallPaths& paths, const std::filesystem::path& file);

// Clears the temporary name a file is written under before it is renamed into place: a link there
// is removed itself (never its target, so nothing is written through it), and so is a FIFO, device
// or socket. A directory stays (the open then fails at once). Throws IoError.
void clear_temporary_name(const std::filesystem::path& temp);

// Bytes the launcher may still write on the file system holding `path` (its nearest existing
// parent when `path` does not exist yet): the space left to unprivileged users. Throws IoError.
std::uint64_t free_space(const std::filesystem::path& path);

// Removes a directory tree, a file, a link (only the link, never what it points to) or nothing.
// Throws IoError when removal fails.
void remove_path(const std::filesystem::path& path);

}  // namespace brellium
