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

// The client root of an unpacked package: `extracted_dir` itself when it holds "version.json"
// and "run_app.py", else its one and only subdirectory when that holds both. Otherwise
// LauncherError "update package does not look like a client package".
std::filesystem::path find_package_root(const std::filesystem::path& extracted_dir);

// Checks that "brellium_app", "run_app.py" and "version.json" exist in `package_root` and, when
// `expected_version` is not empty, that the package's version.json names that version.
// LauncherError "update package is missing: <names>", "update package version.json is not a JSON
// object" or "update package version <version> does not match <expected>" (a version that is
// absent or empty shows as "(missing)"); JsonError / IoError for an unreadable version.json.
void validate_package(const std::filesystem::path& package_root, const std::string& expected_version);

}  // namespace brellium
