#include "launcher/install/install_package.h"

#include <chrono>
#include <system_error>

#include "launcher/install/copy_path.h"
#include "launcher/base/errors.h"
#include "launcher/base/text.h"
#include "launcher/base/log.h"
#include "launcher/base/platform.h"

namespace brellium {

namespace fs = std::filesystem;

namespace {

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

// A fresh backup directory; never reuses one that exists already.
fs::path create_backup_dir(const InstallPaths& paths, const std::string& version) {
  const fs::path& backups = paths.backup_dir;
  std::error_code ec;
  fs::create_directories(backups, ec);
  if (ec) throw io_failure("create directory", backups, ec);
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  const std::string base = std::to_string(seconds) + "_" + version;
  for (int n = 1; n <= 1000; ++n) {
    std::string name = n == 1 ? base : base + "-" + std::to_string(n);
    fs::path dir = item_path(backups, name);
    ec.clear();
    if (fs::create_directory(dir, ec)) return dir;
    if (ec && ec != std::errc::file_exists) {
      throw io_failure("create directory", dir, ec);
    }
  }
  throw IoError("cannot create a backup directory for " + base + ": every name is taken");
}

}  // namespace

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
  const std::vector<std::string> items = managed_items_for_install(context.mode);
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

  try {
    for (const std::string& item : items) {
      fs::path replacement = item_path(package_root, item);
      if (!item_exists(replacement)) continue;
      fs::path target = item_path(root, item);
      hooked_remove(context, target);
      hooked_copy(context, replacement, target);
    }
    cleanup_obsolete_items(context);
  } catch (...) {
    restore_backup(backup, context);
    throw;
  }
}

}  // namespace brellium
