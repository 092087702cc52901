/*
 * Puts a thin layer over the copy, rename and remove calls so that the hook in `context.env` sees
 * each one first. If the hook throws, the operation behind it has not begun and the disk is as it
 * was. The questions about entries do not pass the hook and look at the entry itself, not at what
 * a link names.
 */
#include "launcher/install/install_file_ops.h"

#include <system_error>

#include "launcher/base/errors.h"
#include "launcher/base/file_system.h"
#include "launcher/base/platform.h"
#include "launcher/base/text.h"
#include "launcher/install/copy_path.h"

namespace brellium {

namespace fs = std::filesystem;

fs::path item_path(const fs::path& dir, std::string_view item) { return dir / path_from_utf8(item); }

fs::path replacing_dir(const InstallPaths& paths) { return item_path(paths.state_dir, "replacing"); }

// An entry that cannot be inspected, for instance for lack of permission, counts as nothing there.
bool anything_at(const fs::path& path) {
  std::error_code ec;
  auto status = fs::symlink_status(path, ec);
  return !ec && status.type() != fs::file_type::not_found;
}

void hooked_copy(const UpdateContext& context, const fs::path& source, const fs::path& target) {
  context.env.before_file_operation(FileOperation::copy, source, target);
  copy_path(source, target, context.keep_alive_function());
}

void hooked_backup_copy(const UpdateContext& context, const fs::path& source, const fs::path& target) {
  context.env.before_file_operation(FileOperation::copy, source, target);
  link_or_copy_path(source, target, context.keep_alive_function());
}

// A removal has no second path, so the hook gets an empty one.
void hooked_remove(const UpdateContext& context, const fs::path& path) {
  context.env.before_file_operation(FileOperation::remove, path, fs::path());
  remove_path(path);
}

void hooked_rename(const UpdateContext& context, const fs::path& source, const fs::path& target) {
  context.env.before_file_operation(FileOperation::rename, source, target);
  platform::rename_entry(source, target);
}

void move_into(const UpdateContext& context, const fs::path& path, const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw io_failure("create directory", dir, ec);
  const fs::path target = dir / path.filename();
  // Renaming onto a directory that is not empty fails, so the leftover goes first. If the rename
  // is then refused, `path` is still in its old place.
  if (anything_at(target)) hooked_remove(context, target);
  hooked_rename(context, path, target);
}

bool is_regular_entry(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::regular;
}

bool plain_directory_or_nothing(const fs::path& path) {
  if (!anything_at(path)) return true;
  std::error_code ec;
  // The type alone may not tell a Windows junction from a directory, hence the second question.
  return fs::symlink_status(path, ec).type() == fs::file_type::directory && !platform::is_link(path);
}

}  // namespace brellium
