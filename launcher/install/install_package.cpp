#include "launcher/install/install_package.h"

#include <algorithm>
#include <exception>
#include <system_error>

#include "launcher/base/errors.h"
#include "launcher/base/file_system.h"
#include "launcher/base/log.h"
#include "launcher/base/platform.h"
#include "launcher/base/text.h"
#include "launcher/install/copy_path.h"
#include "launcher/install/flush_tree.h"
#include "launcher/install/install_journal.h"
#include "launcher/install/install_record.h"

namespace brellium {

namespace fs = std::filesystem;

namespace {

// Something is at `path` (links followed, as when it is copied).
bool item_exists(const fs::path& path) {
  std::error_code ec;
  auto status = fs::status(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory &&
      status.type() != fs::file_type::not_found) {
    throw io_failure("inspect", path, ec);
  }
  return fs::exists(status);
}

// A fresh directory below `parent` named `base` (or `base` + "-2", "-3", ...); never reuses one
// that exists already.
fs::path create_fresh_dir(const fs::path& parent, const std::string& base) {
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) throw io_failure("create directory", parent, ec);
  for (int n = 1; n <= 1000; ++n) {
    std::string name = n == 1 ? base : base + "-" + std::to_string(n);
    fs::path dir = item_path(parent, name);
    ec.clear();
    if (fs::create_directory(dir, ec)) return dir;
    if (ec && ec != std::errc::file_exists) {
      throw io_failure("create directory", dir, ec);
    }
  }
  throw IoError("cannot create a directory for " + base + " below " + path_to_utf8(parent) + ": every name is taken");
}

// Whether `package_root` lies below the staging directory: a tree unpacked for this installation
// and removed after it, whose items may be moved instead of copied.
bool in_staging_dir(const fs::path& package_root, const InstallPaths& paths) {
  std::error_code ec;
  const fs::path staging = fs::weakly_canonical(paths.staging_dir, ec);
  if (ec) return false;
  const fs::path source = fs::weakly_canonical(package_root, ec);
  if (ec) return false;
  auto s = staging.begin();
  for (auto p = source.begin(); s != staging.end() && p != source.end(); ++s, ++p)
    if (*s != *p) return false;
  return s == staging.end();
}

// Puts a package item into the work directory: by a rename when the package's tree may be used
// up (each byte is then written once, by the unpacking), else, or when the rename fails (a staging
// directory an administrator linked to another disk), by a copy.
void place_new_item(const UpdateContext& context, const fs::path& source, const fs::path& target, bool movable) {
  if (movable) {
    try {
      hooked_rename(context, source, target);
      return;
    } catch (const IoError&) {
      if (anything_at(target) || !anything_at(source)) throw;
    }
  }
  hooked_copy(context, source, target);
}

// A fresh backup directory; never reuses one that exists already.
fs::path create_backup_dir(const UpdateContext& context, const std::string& version) {
  const InstallPaths& paths = context.paths;
  make_state_directory(paths, paths.backup_dir, context.env);
  return create_fresh_dir(paths.backup_dir, install_stamp(version, context.env));
}

}  // namespace

bool has_install_leftovers(const InstallPaths& paths) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(replacing_dir(paths), ec));
}

// A work directory without a journal (one left by a launcher that kept none) may still hold a
// previous item whose place is empty: it goes back first.
void clear_install_leftovers(const UpdateContext& context) {
  const fs::path dir = replacing_dir(context.paths);
  std::error_code ec;
  if (!has_install_leftovers(context.paths)) return;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    for (std::string_view item : MANAGED_ITEMS) {
      const fs::path kept = item_path(item_path(it->path(), kWorkOld), item);
      const fs::path place = item_path(context.paths.root, item);
      if (!anything_at(kept) || anything_at(place)) continue;
      try {
        hooked_rename(context, kept, place);
        log(context.paths, "Restored " + std::string(item) + " left aside by an interrupted installation");
      } catch (const std::exception& e) {
        log(context.paths, "Install leftovers kept: " + std::string(e.what()));
      }
    }
    try {
      hooked_remove(context, it->path());
    } catch (const std::exception& e) {
      log(context.paths, "Install leftovers kept: " + std::string(e.what()));
    }
  }
  fs::remove(dir, ec);  // when nothing is left in it
}

std::string install_stamp(const std::string& version, Env& env) {
  return std::to_string(env.unix_seconds()) + "_" + version;
}

std::vector<fs::path> install_item_dirs(const InstallPaths& paths, const std::string& stamp) {
  const fs::path work = item_path(replacing_dir(paths), stamp);
  return {paths.root,
          item_path(paths.backup_dir, stamp),
          item_path(work, kWorkNew),
          item_path(work, kWorkOld),
          item_path(work, kWorkFailed),
          item_path(work, kWorkBack)};
}

std::vector<std::string> managed_items_for_install(RunMode mode, std::string_view executable_name) {
  std::vector<std::string> items;
  for (std::string_view item : MANAGED_ITEMS) {
    if (mode == RunMode::packaged && platform::same_file_name(item, executable_name)) continue;
    items.emplace_back(item);
  }
  return items;
}

std::vector<std::string> managed_items_for_install(RunMode mode) {
  if (mode != RunMode::packaged) return managed_items_for_install(RunMode::development, "");
  return managed_items_for_install(RunMode::packaged, path_to_utf8(platform::executable_path().filename()));
}

void cleanup_work_dirs(const InstallPaths& paths) { remove_path(paths.staging_dir); }

void install_package(const fs::path& package_root, const std::string& version, const UpdateContext& context,
                     const std::string& package_sha256, const std::optional<std::vector<std::string>>& whole_client,
                     const std::function<void()>& swapped, const RepairCompleted& repaired,
                     const std::string& restored_from) {
  const fs::path& root = context.paths.root;
  std::vector<std::string> items = whole_client ? *whole_client : managed_items_for_install(context.mode);
  // version.json changes last: the version on disk never claims items that are not in place yet.
  auto version_file = std::find(items.begin(), items.end(), "version.json");
  if (version_file != items.end()) std::rotate(version_file, version_file + 1, items.end());

  // An installation that a killed launcher left half done is completed or undone first.
  repair_from_install_journal(context, repaired);
  clear_install_leftovers(context);
  const fs::path backup = create_backup_dir(context, version);
  // The items the root holds now, each in the backup. The files of those the package replaces are
  // hard-linked there where the file system allows it: the installation never writes into them,
  // it renames them out of the root, so the backup keeps their bytes without writing them again.
  // An item the package does not replace stays in use in the root: it is copied.
  // So is a file this launcher has loaded (its executable, Tcl's DLLs): Windows deletes no name of
  // a loaded file, so a link to it would keep a failed installation, or its undo, from removing the
  // backup while this launcher runs. (The flush leaves hard links out, flush_trees: that, not the
  // copy, is what lets it pass for a file loaded here or by another process.)
  std::vector<std::string> previous;
  try {
    for (const std::string& item : items) {
      fs::path current = item_path(root, item);
      if (!item_exists(current)) continue;
      if (item_exists(item_path(package_root, item)) && !platform::is_loaded_module(current)) {
        hooked_backup_copy(context, current, item_path(backup, item));
      } else {
        hooked_copy(context, current, item_path(backup, item));
      }
      previous.push_back(item);
    }
  } catch (...) {
    // Nothing is replaced yet. An incomplete backup must never be restored from: remove it.
    std::error_code ec;
    fs::remove_all(backup, ec);
    throw;
  }

  // The new items are first moved (or, from a tree the caller keeps, copied) next to the install
  // root (below the state directory, on the same file system); then the journal is written, and each previous item is
  // moved aside and the new one moved into its place by renames. A failure, or a kill, leaves every previous item
  // whole, either still in place or aside, and the undo moves them back: it never needs to delete
  // anything.
  make_state_directory(context.paths, replacing_dir(context.paths), context.env);
  const fs::path work = create_fresh_dir(replacing_dir(context.paths), install_stamp(version, context.env));
  InstallJournal journal;
  journal.version = version;
  journal.work = path_to_utf8(work.filename());
  journal.backup = path_to_utf8(backup.filename());
  // The undo restores from and removes only the backup this installation made.
  journal.backup_id = platform::entry_identity(backup);
  journal.previous_listed = true;
  journal.restored_from = restored_from;
  try {
    const fs::path fresh = item_path(work, kWorkNew);
    fs::create_directories(fresh);
    const bool movable = in_staging_dir(package_root, context.paths);
    for (const std::string& item : items) {
      fs::path replacement = item_path(package_root, item);
      if (!item_exists(replacement)) continue;
      place_new_item(context, replacement, item_path(fresh, item), movable);
      journal.items.push_back(item);
      if (std::find(previous.begin(), previous.end(), item) != previous.end()) journal.previous.push_back(item);
    }
    // The copies and the backup on the disk, in one pass, before the journal that makes them the
    // client and before anything of the previous client can be removed.
    flush_trees({backup, fresh}, context.keep_alive_function());
    // The record describes the client being replaced: it goes before the swap begins.
    remove_install_record(context.paths);
    write_install_journal(context, journal);
  } catch (...) {
    // Nothing has left its place.
    std::error_code ec;
    fs::remove(install_journal_path(context.paths), ec);
    fs::remove_all(backup, ec);
    fs::remove_all(work, ec);
    throw;
  }
  try {
    roll_forward(context, journal);
  } catch (...) {
    // The restoration's failure wins; the backup and the journal then stay. Otherwise the install
    // root holds the previous items again and their backup goes: keeping one per failed pass
    // would fill the disk when an installation keeps failing.
    undo_installation(context, journal);
    throw;
  }
  // The swap is on the disk (roll_forward flushed it): the record of the new client follows. Without
  // it the client only goes unchecked at the next starts.
  try {
    InstallRecord record = record_installed_items(context.paths, items, version, package_sha256);
    record.restored_from = restored_from;
    write_install_record(context.paths, record);
  } catch (const std::exception& e) {
    log(context.paths, std::string("Install record not written: ") + e.what());
  }
  if (swapped) swapped();
  finish_install_journal(context, journal, /*undone=*/false);
}

}  // namespace brellium
