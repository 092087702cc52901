#include "launcher/install/install_limits.h"

#include <algorithm>
#include <limits>
#include <system_error>
#include <vector>

#include "launcher/base/errors.h"
#include "launcher/base/platform.h"
#include "launcher/base/text.h"
#include "launcher/install/client_entries.h"
#include "launcher/install/member_names.h"
#include "launcher/install/package_extract.h"

namespace brellium {

namespace fs = std::filesystem;

namespace {

std::uint64_t add(std::uint64_t a, std::uint64_t b) {
  // Comparing with max - b keeps the test itself from overflowing, which testing a + b would not.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t in_blocks(std::uint64_t bytes) {
  // The remainder decides the extra block, because adding 4095 first could wrap near the top of
  // the range. 0 bytes give 0, 4096 give 4096 and 5000 give 8192.
  const std::uint64_t blocks = bytes / SPACE_BLOCK_SIZE + (bytes % SPACE_BLOCK_SIZE != 0 ? 1 : 0);
  return blocks > std::numeric_limits<std::uint64_t>::max() / SPACE_BLOCK_SIZE
             ? std::numeric_limits<std::uint64_t>::max()
             : blocks * SPACE_BLOCK_SIZE;
}

// What a copy of the item at `path` takes: its files (links followed) in whole blocks, one block
// per directory. Directory links are not followed (a cycle would never end); an entry that cannot
// be inspected counts as nothing: the backup itself reports it.
std::uint64_t item_size(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  // A managed item absent from the install root ends as 0 too, through this error or the type test
  // below.
  if (ec) return 0;
  if (fs::is_regular_file(status)) {
    const auto size = fs::file_size(path, ec);
    return ec ? 0 : in_blocks(size);
  }
  if (!fs::is_directory(status)) return 0;
  // The walk does not yield the top directory itself, so its block is counted here.
  std::uint64_t total = SPACE_BLOCK_SIZE;
  for (fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    // Kept apart from ec, which controls the loop: one unreadable entry must not end the walk.
    std::error_code entry_ec;
    if (it->is_directory(entry_ec)) {
      total = add(total, SPACE_BLOCK_SIZE);
    } else if (it->is_regular_file(entry_ec)) {
      const auto size = it->file_size(entry_ec);
      if (!entry_ec) total = add(total, in_blocks(size));
    }
  }
  return total;
}

// The name the backup and work directories of a later installation could get at the longest:
// this version's stamp with the version counted at LATER_VERSION_RESERVE characters at least,
// and the longest suffix a taken name gets ("-1000").
std::string longest_stamp(const std::string& version, Env& env) {
  std::string stamp = install_stamp(version, env);
  // Only the length matters, so the padding may go at the end: "1.2.0" gets 27 filler characters.
  if (version.size() < LATER_VERSION_RESERVE) stamp.append(LATER_VERSION_RESERVE - version.size(), 'v');
  return stamp + "-1000";
}

// The cleaned member names of a package, split into their components.
std::vector<std::vector<std::string>> member_components(const std::vector<ZipMember>& members) {
  std::vector<std::vector<std::string>> names;
  for (const ZipMember& member : members) {
    const std::string clean = clean_member_name(member.name, native_name_style());
    if (clean.empty()) continue;
    std::vector<std::string> parts;
    for (std::size_t start = 0;;) {
      const std::size_t end = clean.find('/', start);
      parts.push_back(clean.substr(start, end == std::string::npos ? std::string::npos : end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    names.push_back(std::move(parts));
  }
  return names;
}

// Whether the member name `parts` lies below the directory `prefix`, names compared as the file
// system compares them.
bool below(const std::vector<std::string>& prefix, const std::vector<std::string>& parts) {
  return parts.size() > prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), parts.begin(),
                    [](const std::string& a, const std::string& b) { return platform::same_file_name(a, b); });
}

// The top-level entries of the client tree the members make once unpacked, found as
// find_package_root finds it: the top of the archive when version.json and run_app.py lie there,
// else its one directory that holds them. Nothing when neither (the unpacking then refuses it).
std::vector<std::string> package_entries(const std::vector<ZipMember>& members) {
  const std::vector<std::vector<std::string>> names = member_components(members);
  const auto holds_client_files = [&](const std::vector<std::string>& prefix) {
    bool version = false, run_app = false;
    for (const auto& parts : names) {
      if (!below(prefix, parts)) continue;
      // As the file system finds them once unpacked (letter case ignored on Windows).
      version = version || platform::same_file_name(parts[prefix.size()], "version.json");
      run_app = run_app || platform::same_file_name(parts[prefix.size()], "run_app.py");
    }
    return version && run_app;
  };
  std::vector<std::string> prefix;
  if (!holds_client_files(prefix)) {
    std::vector<std::string> directories;
    for (std::size_t i = 0; i < names.size(); ++i) {
      const bool directory = names[i].size() > 1 || names_directory(members[i].name, native_name_style());
      if (directory && !holds_file_name(directories, names[i].front())) directories.push_back(names[i].front());
    }
    if (directories.size() != 1 || !holds_client_files({directories.front()})) return {};
    prefix = directories;
  }
  std::vector<std::string> entries;
  for (const auto& parts : names) {
    if (!below(prefix, parts)) continue;
    const std::string& entry = parts[prefix.size()];
    if (!holds_file_name(entries, entry)) entries.push_back(entry);
  }
  return entries;
}

// The install-root items a backup copies: the managed items an installation replaces, and for a
// whole client every managed item and each other entry the package holds that it may own.
std::vector<std::string> backed_up_items(const std::vector<ZipMember>& members, const UpdateContext& context,
                                         bool whole_client) {
  if (!whole_client) return managed_items_for_install(context.mode);
  std::vector<std::string> items(MANAGED_ITEMS.begin(), MANAGED_ITEMS.end());
  const std::string state_dir_name = path_to_utf8(context.paths.state_dir.filename());
  for (const std::string& entry : package_entries(members)) {
    if (!is_client_entry_name(entry, state_dir_name)) continue;
    if (!holds_file_name(items, entry)) items.push_back(entry);
  }
  return items;
}

}  // namespace

std::uint64_t SpaceNeed::total() const { return add(unpacked, backup); }

SpaceNeed space_needed(const fs::path& zip_path, const UpdateContext& context, bool whole_client) {
  SpaceNeed need;
  const std::vector<ZipMember> members = read_package_directory(zip_path);
  for (const ZipMember& member : members) {
    const bool directory = names_directory(member.name, native_name_style());
    need.unpacked = add(need.unpacked, directory ? SPACE_BLOCK_SIZE : in_blocks(member.uncompressed_size));
  }
  for (const std::string& item : backed_up_items(members, context, whole_client)) {
    need.backup = add(need.backup, item_size(context.paths.root / path_from_utf8(item)));
  }
  return need;
}

void require_space_for_package(const fs::path& zip_path, const UpdateContext& context, bool whole_client) {
  const SpaceNeed need = space_needed(zip_path, context, whole_client);
  const fs::path& where = context.paths.state_dir;
  const std::uint64_t free = context.env.free_space(where);
  if (need.total() <= free) return;
  throw LauncherError("update package needs " + std::to_string(need.total()) + " bytes of free space (" +
                      std::to_string(need.unpacked) + " unpacked, " + std::to_string(need.backup) +
                      " for the backup) but only " + std::to_string(free) + " bytes are free");
}

std::size_t deepest_install_path(const InstallPaths& paths, const std::string& version, const fs::path& relative,
                                 Env& env) {
  std::size_t deepest = 0;
  for (const fs::path& dir : install_item_dirs(paths, longest_stamp(version, env))) {
    // The joined length includes the separator: "brellium_app/x.py" (17 units) below a directory
    // of 100 units gives 118.
    deepest = std::max(deepest, (dir / relative).native().size());
  }
  return deepest;
}

void require_installable_paths(const fs::path& package_root, const std::string& version, const UpdateContext& context,
                               const std::optional<std::vector<std::string>>& items, std::size_t limit) {
  if (limit == 0) limit = platform::longest_path();
  const auto refuse_if_too_long = [&](const fs::path& relative) {
    const std::size_t length = deepest_install_path(context.paths, version, relative, context.env);
    if (length <= limit) return;
    throw LauncherError(
        "update package member path too long for the backup and work directories: " + path_to_utf8(relative) + " (" +
        std::to_string(length) + " of at most " + std::to_string(limit) + ")");
  };
  for (const std::string& item : items ? *items : managed_items_for_install(context.mode)) {
    const fs::path source = package_root / path_from_utf8(item);
    std::error_code ec;
    const auto status = fs::symlink_status(source, ec);
    if (ec || status.type() == fs::file_type::not_found) continue;
    refuse_if_too_long(path_from_utf8(item));
    if (!fs::is_directory(status)) continue;
    for (fs::recursive_directory_iterator it(source, ec), end; it != end; it.increment(ec)) {
      if (ec) throw io_failure("list", source, ec);
      refuse_if_too_long(path_from_utf8(item) / it->path().lexically_relative(source));
    }
    if (ec) throw io_failure("list", source, ec);
  }
}

}  // namespace brellium
