// The file operations of an installation and the questions it asks about entries. Every copy,
// rename and removal goes through Env::before_file_operation first (a test refuses, stops or kills
// at any of them); nothing here follows a link when it asks what is at a path.
#pragma once

#include <filesystem>
#include <string_view>

#include "launcher/base/install_paths.h"
#include "launcher/base/update_context.h"

namespace brellium {

// The file operations of an installation, each through Env::before_file_operation first.
void hooked_copy(const UpdateContext& context, const std::filesystem::path& source,
                 const std::filesystem::path& target);
// A copy for the backup (the operation is a "copy"): its files hard links to the items' own where
// the file system allows it (link_or_copy_path).
void hooked_backup_copy(const UpdateContext& context, const std::filesystem::path& source,
                        const std::filesystem::path& target);
void hooked_remove(const UpdateContext& context, const std::filesystem::path& path);
// Renames within one file system: the whole item moves at once or not at all.
void hooked_rename(const UpdateContext& context, const std::filesystem::path& source,
                   const std::filesystem::path& target);
// Something, even a dangling link, is at `path`.
bool anything_at(const std::filesystem::path& path);
// `dir` / `item` (a UTF-8 name).
std::filesystem::path item_path(const std::filesystem::path& dir, std::string_view item);
// STATE_DIR / "replacing".
std::filesystem::path replacing_dir(const InstallPaths& paths);
// Moves `path` (an item of the install root) into `dir` under its own name (creating `dir`),
// replacing whatever an earlier undo left there under that name.
void move_into(const UpdateContext& context, const std::filesystem::path& path, const std::filesystem::path& dir);
// A regular file is at `path` itself (a link is not one).
bool is_regular_entry(const std::filesystem::path& path);
// Nothing is at `path`, or a directory that is no link (a symbolic link or a junction).
bool plain_directory_or_nothing(const std::filesystem::path& path);

}  // namespace brellium
