/*
 * Works out which top-level entries belong to a whole-client installation, from a new package or
 * from an existing backup. The package side starts with the managed items and adds the names
 * listed in version.json. The backup side reads the directory and infers from what lies there
 * whether a whole-client installation made it. Both apply the same name rules, but an unusable
 * name makes the package side throw and is merely left out by the backup side.
 */
#include "launcher/install/client_entries.h"

#include <algorithm>
#include <string_view>

#include "launcher/base/errors.h"
#include "launcher/base/json_record.h"
#include "launcher/base/platform.h"
#include "launcher/base/text.h"
#include "launcher/install/install_package.h"

namespace brellium {

namespace fs = std::filesystem;

namespace {

// Why `name` cannot name a top-level client entry beside the state directory `state_dir_name`, or "".
std::string name_problem(const std::string& name, const std::string& state_dir_name) {
  // Each result is the middle of an error sentence: whole_client_items puts its prefix before it
  // and the name after it.
  if (name.empty()) return "names an empty entry";
  if (name == "." || name == "..") return "names no top-level entry";
  // Both separators are refused on every system, and so is the colon, which on Windows marks a
  // drive or a stream.
  if (name.find_first_of("/\\:") != std::string::npos) return "names a path, not a top-level entry";
  // Without the cast, bytes of UTF-8 text would be negative where char is signed: 0xE6 would read
  // as -26 and pass for a control character.
  if (std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
    return "names an entry with a control character";
  if (platform::same_file_name(name, state_dir_name)) return "names the state directory";
  return "";
}

// Why `name` cannot be an entry of the package at `package_root`, or "".
std::string entry_problem(const std::string& name, const fs::path& package_root, const InstallPaths& paths) {
  // The name is checked before it is joined to the package path, so the lookup below stays
  // directly inside the package.
  std::string problem = name_problem(name, path_to_utf8(paths.state_dir.filename()));
  if (!problem.empty()) return problem;
  std::error_code ec;
  // The link itself is examined, not its target, so a dangling link counts as present. A failed
  // lookup counts as lacking.
  if (!fs::exists(fs::symlink_status(package_root / path_from_utf8(name), ec))) return "names an entry it lacks";
  return "";
}

}  // namespace

bool is_client_entry_name(const std::string& name, const std::string& state_dir_name) {
  return name_problem(name, state_dir_name).empty();
}

std::vector<std::string> whole_client_items(const fs::path& package_root, const InstallPaths& paths) {
  std::vector<std::string> items(MANAGED_ITEMS.begin(), MANAGED_ITEMS.end());
  const Record client = read_json_file(package_root / "version.json");
  // A document that is not an object is treated like one without the member: only the managed
  // items are returned.
  const auto member = client.is_object() ? client.find(CLIENT_ENTRIES_MEMBER) : client.end();
  if (member == client.end() || member->is_null()) return items;
  const std::string prefix = std::string("update package version.json ") + CLIENT_ENTRIES_MEMBER + " ";
  if (!member->is_array()) throw LauncherError(prefix + "is not a list of names");
  for (const Record& entry : *member) {
    if (!entry.is_string()) throw LauncherError(prefix + "is not a list of names");
    const std::string name = entry.get<std::string>();
    // A managed item named again is no fault (a package need not hold every managed item).
    if (holds_file_name(MANAGED_ITEMS, name)) continue;
    const std::string problem = entry_problem(name, package_root, paths);
    if (!problem.empty()) throw LauncherError(prefix + problem + ": " + name);
    // Managed names were passed over above, so a match here is an extra name listed before.
    if (holds_file_name(items, name)) throw LauncherError(prefix + "names an entry twice: " + name);
    items.push_back(name);
  }
  return items;
}

std::optional<std::vector<std::string>> whole_client_backup_items(const fs::path& backup, const InstallPaths& paths,
                                                                  RunMode mode) {
  // What an installation in this mode backs up; an entry outside this list is the sign of a
  // whole-client one.
  const std::vector<std::string> ordinary = managed_items_for_install(mode);
  const std::string state_dir_name = path_to_utf8(paths.state_dir.filename());
  std::vector<std::string> extra;
  bool whole = false;
  std::error_code ec;
  for (fs::directory_iterator it(backup, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = path_to_utf8(it->path().filename());
    if (holds_file_name(ordinary, name)) continue;
    // The running executable's entry is backed up by a whole-client installation only.
    whole = true;
    // A name that fails the rules still marks the backup as whole but is not returned.
    if (!holds_file_name(MANAGED_ITEMS, name) && is_client_entry_name(name, state_dir_name)) extra.push_back(name);
  }
  // A failed step also ends the loop, so the error is checked before a partial listing can be
  // used.
  if (ec) throw io_failure("list", backup, ec);
  if (!whole) return std::nullopt;
  // Directory order is unspecified; sorting makes the result repeatable.
  std::sort(extra.begin(), extra.end());
  std::vector<std::string> items(MANAGED_ITEMS.begin(), MANAGED_ITEMS.end());
  items.insert(items.end(), extra.begin(), extra.end());
  return items;
}

}  // namespace brellium
