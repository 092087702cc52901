// Copying files and whole trees with their contents, modification times and permission bits.
#pragma once

#include <filesystem>
#include <functional>

namespace brellium {

// Source is a directory (links followed): copies the whole tree to `target`, which must not exist
// yet; missing parents are created. Otherwise copies the file to `target` (replacing a file
// there), creating missing parents. Links are followed and their targets copied; a link cycle,
// a dangling link or a special file (fifo, socket, device) is an IoError, as is any other
// failure. Directories get the source's permission bits and modification time as well.
// `keep_alive` (when given) is called after every file and, on POSIX systems, after every 4 MiB
// copied, so a progress window stays serviced during a long copy.
void copy_path(const std::filesystem::path& source, const std::filesystem::path& target,
               const std::function<void()>& keep_alive = {});

// The same, except that each regular file becomes a hard link to the source's file where the file
// system allows it (another name for the same bytes: nothing is written), and is copied where it
// does not (no hard links there, another file system, too many links) or where it is reached
// through a symbolic link (the file it names may change later). For the backup of items
// that are never written in place afterwards: the installation only renames them.
void link_or_copy_path(const std::filesystem::path& source, const std::filesystem::path& target,
                       const std::function<void()>& keep_alive = {});

}  // namespace brellium
