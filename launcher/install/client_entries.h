// The top-level entries a whole-client package owns: the managed items and the ones its
// version.json names in `client_entries` (the launcher, the runtime, Lib, tcl, ...).
#pragma once

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/base/install_paths.h"
#include "launcher/base/platform.h"

namespace brellium {

inline constexpr const char* CLIENT_ENTRIES_MEMBER = "client_entries";

// Whether the list of top-level names `names` holds `name`, names compared as the file system
// compares them.
template <typename Names>
bool holds_file_name(const Names& names, std::string_view name) {
  return std::any_of(std::begin(names), std::end(names),
                     [&](std::string_view known) { return platform::same_file_name(known, name); });
}

// True when `name` may be an entry of a whole-client package in a root whose state directory is
// named `state_dir_name`: one top-level name (no "/", "\", ":", not "." or "..", not empty, no
// control character) that is not the state directory's. An installation journal may name such
// an entry besides the managed items.
bool is_client_entry_name(const std::string& name, const std::string& state_dir_name);

// The items a whole-client installation replaces: every managed item (the running executable's
// too: the swap renames it aside, it is never overwritten) and then each entry of the package's
// `client_entries` in order. An entry must be a single top-level name the package holds: not
// empty, no "/", "\" or ":", not "." or "..", no control character, not the state directory, not
// named twice (names compared as the file system compares them). LauncherError "update package
// version.json client_entries <reason>: <name>" otherwise, or "... is not a list of names".
std::vector<std::string> whole_client_items(const std::filesystem::path& package_root, const InstallPaths& paths);

// The items to restore from the installation backup at `backup`: nothing (the managed items of
// `mode`, as install_package takes them) when it holds only what an ordinary installation backs
// up; else it was made by a whole-client installation, and the client goes back whole: every
// managed item, then each other top-level entry the backup holds that is_client_entry_name
// accepts (the launcher, the runtime, Lib, tcl), in name order. Throws IoError when it cannot be
// listed.
std::optional<std::vector<std::string>> whole_client_backup_items(const std::filesystem::path& backup,
                                                                  const InstallPaths& paths, RunMode mode);

}  // namespace brellium
