// Unpacking and checking an update package before anything in the install root is touched.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "launcher/install/zip_directory.h"

namespace brellium {

// The members of the package `zip_path` as its central directory lists them (nothing is
// unpacked). BadArchiveError as safe_extract gives it for a damaged directory; IoError when the
// file cannot be read.
std::vector<ZipMember> read_package_directory(const std::filesystem::path& zip_path);

// Unpacks the ZIP archive `zip_path` into `target_dir` (created with missing parents).
// The archive is read through its central directory (zip_directory.h): a file without a valid
// end-of-central-directory record is not a readable archive. Every member's name is checked
// first; if any would land outside the directory the archive is refused with LauncherError
// "update package contains unsafe paths" before anything is written. Then every member must be
// stored, deflate, bzip2 or LZMA, unencrypted, with a local header that matches the directory,
// else a BadArchiveError naming the member and the fault, still before anything is written.
// Members are then written at their cleaned names (see member_names.h); on POSIX systems a
// backslash is an ordinary character of a name. Names are read as UTF-8 when a member is flagged
// so, as code page 437 otherwise. Links are never created: a symbolic-link member becomes a
// regular file holding its link text. Damaged data, a CRC mismatch or a member holding more bytes
// than its central directory entry declares (stopped at the first block past it) is a
// BadArchiveError; a
// missing package file or a file-system failure is an IoError.
// `keep_alive` (when given) is called after every block written and every member, so a progress
// window stays serviced.
void safe_extract(const std::filesystem::path& zip_path, const std::filesystem::path& target_dir,
                  const std::function<void()>& keep_alive = {});

}  // namespace brellium
