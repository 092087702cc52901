// Installing an unpacked, validated client with a backup and automatic rollback.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/base/env.h"
#include "launcher/base/install_paths.h"
#include "launcher/base/update_context.h"

namespace brellium {

struct InstallJournal;
// A step of the caller's once a repair has completed an interrupted installation (see
// repair_from_install_journal).
using RepairCompleted = std::function<void(const InstallJournal& journal)>;

// The install-root items an installation replaces, in processing order.
inline constexpr std::array<std::string_view, 10> MANAGED_ITEMS = {"brellium_app",      "资料",
                                                                   "validation",        "run_app.py",
                                                                   "version.json",      "README_PYTHON.md",
                                                                   "launcher.py",       "brellium_launcher.exe",
                                                                   "START_WINDOWS.bat", "TEST_INSTRUCTIONS.txt"};

// Start-up items of older clients, removed from the install root after every installation.
inline constexpr std::array<std::string_view, 2> OBSOLETE_ITEMS = {"DIAGNOSE_START.bat", "launcher_debug.log"};

// An installation takes the update's context (base/update_context.h): the install paths, the run
// mode (packaged mode keeps the running executable), the progress sink (kept alive during long
// copies) and the Env: the file operations of the backup, the swap, its undo and the obsolete
// clean-up pass through Env::before_file_operation first (which ones, env.h says), the free-space
// checks before unpacking go by Env::free_space, the backup's name by Env::unix_seconds.

// MANAGED_ITEMS, in packaged mode without the entry that names the running executable's file as
// the file system compares names (platform::same_file_name: letter case ignored on Windows). Throws IoError when that
// name cannot be found.
std::vector<std::string> managed_items_for_install(RunMode mode);
// The same rule for a given mode and executable file name.
std::vector<std::string> managed_items_for_install(RunMode mode, std::string_view executable_name);

// Backs up the managed items of the install root into a fresh directory below BACKUP_DIR named
// "<unix seconds>_<version>" (with "-2", "-3", ... appended when that name is taken), moves the
// package's items below STATE_DIR / "replacing" (copies those outside the staging directory), writes the installation
// journal (install_journal.h), then replaces each managed item the package holds by renames (the previous item moved
// aside, the new one moved in; version.json last and never absent), then moves the obsolete items aside (one that
// cannot be moved is logged and stays). A failure while replacing moves every previous item back, removes the backup
// and propagates (a failure of the restoration propagates instead, and the backup and the journal stay). A failure
// while backing up leaves the install root untouched, removes the incomplete backup directory and propagates. Before
// all this, an installation that a killed launcher left half done is completed or undone (`repaired` as
// repair_from_install_journal's `completed`). What was moved aside is
// removed at the end as far as it can be; the next installation clears what stayed.
//
// The record of the installed client (install_record.h) is removed before the swap begins and
// written, with `package_sha256`, once the swap is on the disk. `restored_from`, for a restoration
// from a backup (`package_root` is then that backup), is the backup's name: the record names it in
// the same write (InstallRecord::restored_from), and so does the journal.
//
// `items`, when given, replaces the managed items: a whole-client installation
// (client_entries.h) replaces the entries its package owns, the running executable's included.
// `swapped`, when given, is called once the swap is on the disk, while the journal is still there
// (a kill then leaves the completion to the repair, whose caller does the same step again).
void install_package(const std::filesystem::path& package_root, const std::string& version,
                     const UpdateContext& context, const std::string& package_sha256 = "",
                     const std::optional<std::vector<std::string>>& items = std::nullopt,
                     const std::function<void()>& swapped = {}, const RepairCompleted& repaired = {},
                     const std::string& restored_from = "");

// The name of an installation's backup and work directories before any "-2", "-3", ... is
// appended: "<unix seconds>_<version>", the time as `env` tells it.
std::string install_stamp(const std::string& version, Env& env);

// Every directory an installation whose backup and work directories are named `stamp` places
// the package's items or the previous items below: the install root, the backup directory, and
// the work directories for the package's copies, the previous items moved aside and the new items
// moved out again by a rollback, and the previous items copied back from the backup. A managed
// item's path below any of them must stay creatable.
std::vector<std::filesystem::path> install_item_dirs(const InstallPaths& paths, const std::string& stamp);

// Removes STAGING_DIR with everything below it, if it exists, and nothing else: the installation's
// own work directories (below "replacing") are cleared by the next installation, or by
// clear_install_leftovers. The name is the one the update's design gives this step.
void cleanup_work_dirs(const InstallPaths& paths);

// True when earlier installations left work directories below the state directory: what
// finishing an installation could not remove (on Windows the running launcher it renamed aside).
bool has_install_leftovers(const InstallPaths& paths);

// Clears those leftovers, as the next installation does before it begins: for a caller holding the
// update lock while no installation journal is there. A previous managed item whose place in the
// root is empty goes back first; the rest is removed as far as it can be, and what refuses is
// logged ("Install leftovers kept: <failure>").
void clear_install_leftovers(const UpdateContext& context);

}  // namespace brellium
