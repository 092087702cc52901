#include "launcher/install/install_package.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <system_error>

#include "launcher/install/copy_path.h"
#include "launcher/base/errors.h"
#include "launcher/base/text.h"
#include "launcher/base/log.h"
#include "launcher/base/platform.h"

namespace brellium {

namespace fs = std::filesystem;

namespace {

// The work directories of an installation: STATE_DIR / "replacing" / <stamp> / ...
constexpr std::string_view kWorkParent = "replacing";
constexpr std::string_view kWorkNew = "new";          // the package's items, copied
constexpr std::string_view kWorkOld = "old";          // the previous items, moved aside
constexpr std::string_view kWorkFailed = "failed";    // new items moved out by a rollback
constexpr std::string_view kWorkObsolete = "obsolete";  // obsolete items moved aside

fs::path item_path(const fs::path& dir, std::string_view item) {
  return dir / path_from_utf8(item);
}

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

// Something, even a dangling link, is at `path`.
bool anything_at(const fs::path& path) {
  std::error_code ec;
  auto status = fs::symlink_status(path, ec);
  return !ec && status.type() != fs::file_type::not_found;
}

void hooked_copy(const InstallContext& context, const fs::path& source, const fs::path& target) {
  if (context.file_hook) context.file_hook("copy", source, target);
  copy_path(source, target, context.keep_alive);
}

void hooked_remove(const InstallContext& context, const fs::path& path) {
  if (context.file_hook) context.file_hook("remove", path, fs::path());
  remove_path(path);
}

// Renames within one file system: the whole item moves at once or not at all. A file at the
// target is replaced in the same step.
void hooked_rename(const InstallContext& context, const fs::path& source, const fs::path& target) {
  if (context.file_hook) context.file_hook("rename", source, target);
  std::error_code ec;
  fs::rename(source, target, ec);
  if (ec) throw io_failure("move", source, target, ec);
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

// A fresh backup directory; never reuses one that exists already.
fs::path create_backup_dir(const InstallPaths& paths, const std::string& version) {
  make_state_directory(paths, paths.backup_dir);
  return create_fresh_dir(paths.backup_dir, install_stamp(version));
}

// Clears what earlier installations left below STATE_DIR / "replacing". An installation killed
// between moving a previous item aside and moving the new one in left that item's place empty:
// the previous item goes back first. Then everything there is removed as far as it can be; what
// refuses removal stays and is logged.
void clear_replacing_leftovers(const InstallContext& context) {
  const fs::path dir = item_path(context.paths.state_dir, kWorkParent);
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(dir, ec))) return;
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
}

// One replaced item: the new one is in place, the previous one (if any) waits in `aside`.
struct Swap {
  std::string item;
  fs::path aside;  // empty: nothing was there before
};

}  // namespace

std::string install_stamp(const std::string& version) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  return std::to_string(seconds) + "_" + version;
}

std::vector<fs::path> install_item_dirs(const InstallPaths& paths, const std::string& stamp) {
  const fs::path work = item_path(item_path(paths.state_dir, kWorkParent), stamp);
  return {paths.root, item_path(paths.backup_dir, stamp), item_path(work, kWorkNew), item_path(work, kWorkOld),
          item_path(work, kWorkFailed)};
}

std::vector<std::string> managed_items_for_install(RunMode mode, std::string_view executable_name) {
  std::vector<std::string> items;
  for (std::string_view item : MANAGED_ITEMS) {
    if (mode == RunMode::packaged && item == executable_name) continue;
    items.emplace_back(item);
  }
  return items;
}

std::vector<std::string> managed_items_for_install(RunMode mode) {
  if (mode != RunMode::packaged) return managed_items_for_install(RunMode::development, "");
  return managed_items_for_install(RunMode::packaged, path_to_utf8(platform::executable_path().filename()));
}

void restore_backup(const fs::path& backup_root, const InstallContext& context) {
  const fs::path& root = context.paths.root;
  for (std::string_view item : MANAGED_ITEMS) {
    fs::path saved = item_path(backup_root, item);
    if (!item_exists(saved)) continue;
    fs::path target = item_path(root, item);
    hooked_remove(context, target);
    hooked_copy(context, saved, target);
  }
}

void cleanup_obsolete_items(const InstallContext& context) {
  const fs::path& root = context.paths.root;
  for (std::string_view name : OBSOLETE_ITEMS) {
    fs::path path = item_path(root, name);
    if (!anything_at(path)) continue;
    hooked_remove(context, path);
    log(context.paths, "Removed obsolete startup item: " + std::string(name));
  }
}

void cleanup_work_dirs(const InstallPaths& paths) { remove_path(paths.staging_dir); }

void install_package(const fs::path& package_root, const std::string& version,
                     const InstallContext& context) {
  const fs::path& root = context.paths.root;
  std::vector<std::string> items = managed_items_for_install(context.mode);
  // version.json changes last: the version on disk never claims items that are not in place yet.
  auto version_file = std::find(items.begin(), items.end(), "version.json");
  if (version_file != items.end()) std::rotate(version_file, version_file + 1, items.end());

  clear_replacing_leftovers(context);
  const fs::path backup = create_backup_dir(context.paths, version);
  try {
    for (const std::string& item : items) {
      fs::path current = item_path(root, item);
      if (item_exists(current)) hooked_copy(context, current, item_path(backup, item));
    }
  } catch (...) {
    // Nothing is replaced yet. An incomplete backup must never be restored from: remove it.
    std::error_code ec;
    fs::remove_all(backup, ec);
    throw;
  }

  // The new items are first copied next to the install root (below the state directory, on the
  // same file system); then each previous item is moved aside and the new one moved into its
  // place by renames. A failure leaves every previous item whole, either still in place or aside,
  // and the rollback moves them back: it never needs to delete anything.
  make_state_directory(context.paths, item_path(context.paths.state_dir, kWorkParent));
  const fs::path work = create_fresh_dir(item_path(context.paths.state_dir, kWorkParent), install_stamp(version));
  const fs::path fresh = item_path(work, kWorkNew);
  const fs::path aside = item_path(work, kWorkOld);
  std::vector<Swap> done;
  std::vector<std::string> obsolete_moved;
  try {
    fs::create_directories(fresh);
    fs::create_directories(aside);
    std::vector<std::string> replaced;
    for (const std::string& item : items) {
      fs::path replacement = item_path(package_root, item);
      if (!item_exists(replacement)) continue;
      hooked_copy(context, replacement, item_path(fresh, item));
      replaced.push_back(item);
    }
    for (const std::string& item : replaced) {
      const fs::path target = item_path(root, item);
      std::error_code ec;
      const auto status = fs::symlink_status(target, ec);
      const bool present = !ec && status.type() != fs::file_type::not_found;
      // Recorded before the first step, so the rollback sees every item this step touched.
      done.push_back(Swap{item, present ? item_path(aside, item) : fs::path()});
      if (item == "version.json" && status.type() == fs::file_type::regular) {
        // Never a moment without a version file: the previous one is kept as a copy and the new
        // one renamed over it in one step.
        hooked_copy(context, target, done.back().aside);
      } else if (present) {
        hooked_rename(context, target, done.back().aside);
      }
      hooked_rename(context, item_path(fresh, item), target);
    }
    // Obsolete items are moved aside too, and so never fail on an entry that refuses deletion.
    const fs::path obsolete = item_path(work, kWorkObsolete);
    for (std::string_view name : OBSOLETE_ITEMS) {
      fs::path path = item_path(root, name);
      if (!anything_at(path)) continue;
      fs::create_directories(obsolete);
      hooked_rename(context, path, item_path(obsolete, name));
      obsolete_moved.emplace_back(name);
      log(context.paths, "Removed obsolete startup item: " + std::string(name));
    }
  } catch (...) {
    // Roll back in reverse order: the new item goes to `failed`, the previous one back into place.
    std::exception_ptr restoration_failure;
    const fs::path failed = item_path(work, kWorkFailed);
    auto attempt = [&](auto&& step) {
      try {
        step();
      } catch (...) {
        if (!restoration_failure) restoration_failure = std::current_exception();
      }
    };
    for (auto it = obsolete_moved.rbegin(); it != obsolete_moved.rend(); ++it) {
      attempt([&] { hooked_rename(context, item_path(item_path(work, kWorkObsolete), *it), item_path(root, *it)); });
    }
    for (auto it = done.rbegin(); it != done.rend(); ++it) {
      if (it->aside.empty()) continue;  // an item the failed installation added stays
      const fs::path target = item_path(root, it->item);
      if (!anything_at(it->aside)) continue;  // it never left its place
      attempt([&] {
        if (it->item != "version.json" || !fs::is_regular_file(fs::symlink_status(target))) {
          if (anything_at(target)) {
            fs::create_directories(failed);
            hooked_rename(context, target, item_path(failed, it->item));
          }
        }
        hooked_rename(context, it->aside, target);
      });
    }
    if (restoration_failure) std::rethrow_exception(restoration_failure);
    // The install root holds the previous items again: their backup is not needed, and keeping
    // one per failed pass would fill the disk when an installation keeps failing.
    std::error_code ec;
    fs::remove_all(backup, ec);
    fs::remove_all(work, ec);
    throw;
  }
  std::error_code ec;
  fs::remove_all(work, ec);
  if (ec) log(context.paths, std::string("Install leftovers kept: ") + io_failure("remove", work, ec).what());
}

}  // namespace brellium
