// Limits an update package must meet before it is unpacked or installed: the disk space its
// unpacking and installation take, and the length of the paths its items get below the
// directories the installation (and every later one, backing them up) uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "launcher/install/install_package.h"

namespace brellium {

// Every file is counted in whole blocks of this size, every directory as one block.
inline constexpr std::uint64_t SPACE_BLOCK_SIZE = 4096;

// A later version text is counted with at least this many characters when the depth of its
// backup and work directories is reckoned.
inline constexpr std::size_t LATER_VERSION_RESERVE = 32;

// What an update writes below the state directory, in bytes (each part saturates at the largest
// figure rather than wrapping).
struct SpaceNeed {
  std::uint64_t unpacked = 0;  // every member of the package in the staging directory (moved from
                               // there into place, never copied a second time)
  std::uint64_t backup = 0;    // the items of the install root the backup copies
  std::uint64_t total() const;
};

// The need of the package `zip_path` (only its central directory is read) installed over the
// install root of `context`. The backup part walks the managed items present in the install
// root (directory links are not followed; what cannot be listed counts as nothing); for a
// `whole_client` package also every other entry of the root the package holds at the top of its
// client tree (the launcher, the runtime, Lib, tcl: what its `client_entries` may name, read from
// the member names before anything is unpacked), the running executable's included.
SpaceNeed space_needed(const std::filesystem::path& zip_path, const UpdateContext& context, bool whole_client = false);

// Refuses the package before anything is unpacked when the file system of the state directory
// (which holds the staging, backup and work directories; the install root only receives renames
// and so must be the same file system) has less free space than space_needed() total:
// LauncherError "update package needs N bytes of free space (U unpacked, B for the backup) but only
// M bytes are free". The package's items then move from the staging directory into place: they
// need no second copy.
void require_space_for_package(const std::filesystem::path& zip_path, const UpdateContext& context,
                               bool whole_client = false);

// The length, in native path units, of the longest path below the install directories
// (install_item_dirs) that the item path `relative` (below the client root, such as
// "brellium_app/x.py") gets during an installation of `version` or of a later version (counted
// with LATER_VERSION_RESERVE characters and the longest "-N" suffix a taken name gets), the
// stamp's time as `env` tells it.
std::size_t deepest_install_path(const InstallPaths& paths, const std::string& version,
                                 const std::filesystem::path& relative, Env& env);

// Refuses a package one of whose managed items (or of `items`, when given: the entries a
// whole-client installation replaces, client_entries.h) holds a file or directory whose deepest
// install path (deepest_install_path) is longer than `limit` (default: platform::longest_path()):
// LauncherError "update package member path too long for the backup and work directories: <path
// below the client root> (N of at most M)". Such a package would install, and every later update would then
// fail while backing it up.
void require_installable_paths(const std::filesystem::path& package_root, const std::string& version,
                               const UpdateContext& context,
                               const std::optional<std::vector<std::string>>& items = std::nullopt,
                               std::size_t limit = 0);

}  // namespace brellium
