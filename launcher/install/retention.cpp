/*
 * Thins out old backups and the downloaded packages that belong to them. Backups are handled
 * first, because the versions of those that stay, together with the installed version, decide
 * which packages stay. File names are the sole source of age and version; file times are not
 * consulted. A removal that fails is logged and the remaining ones still go ahead.
 */
#include "launcher/install/retention.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "launcher/base/file_system.h"
#include "launcher/base/log.h"
#include "launcher/base/text.h"

namespace brellium {

namespace fs = std::filesystem;

bool parse_backup_name(const std::string& name, Backup& out) {
  const std::size_t underscore = name.find('_');
  // At most 19 digits, because 9999999999999999999 still fits in 64 bits and the sum below cannot
  // overflow.
  if (underscore == 0 || underscore == std::string::npos || underscore > 19) return false;
  std::uint64_t seconds = 0;
  for (std::size_t i = 0; i < underscore; ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
    seconds = seconds * 10 + static_cast<std::uint64_t>(name[i] - '0');
  }
  // Splits at the first underscore: "1700000000_1.4_b" gives 1700000000 and "1.4_b". `out` is left
  // untouched when the name is refused.
  out = {seconds, name, name.substr(underscore + 1)};
  return true;
}

namespace {

constexpr std::string_view kPackagePrefix = "brellium_client_";
constexpr std::string_view kPackageSuffix = ".zip";

// The version a package file belongs to: "brellium_client_<version>.zip" and anything named after
// it ("….zip.chunks"). None: not a package file (an empty version is one).
std::optional<std::string> package_version(const std::string& name) {
  if (name.rfind(kPackagePrefix, 0) != 0) return std::nullopt;
  // The first ".zip" after the prefix ends the version, so "brellium_client_1.4.zip.chunks" yields
  // "1.4", while "brellium_client_1.4.zipx" is refused below.
  const std::size_t end = name.find(kPackageSuffix, kPackagePrefix.size());
  if (end == std::string::npos) return std::nullopt;
  const std::string rest = name.substr(end + kPackageSuffix.size());
  if (!rest.empty() && rest[0] != '.') return std::nullopt;
  // A download under way (".part", part files) belongs to no installed version and is not touched.
  if (rest.rfind(".part", 0) == 0) return std::nullopt;
  return name.substr(kPackagePrefix.size(), end - kPackagePrefix.size());
}

void remove_logged(const InstallPaths& paths, const fs::path& path, const char* what) {
  try {
    remove_path(path);
    log(paths, std::string("Removed old ") + what + ": " + path_to_utf8(path.filename()));
  } catch (const std::exception& e) {
    log(paths, std::string("Old ") + what + " kept: " + e.what());
  }
}

}  // namespace

void prune_backups_and_packages(const InstallPaths& paths, std::size_t keep, const std::string& installed_version) {
  if (keep == 0) return;  // never "keep none": that would remove the backup just made
  try {
    std::vector<Backup> backups;
    std::error_code ec;
    for (auto it = fs::directory_iterator(paths.backup_dir, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      Backup b;
      if (parse_backup_name(path_to_utf8(it->path().filename()), b)) backups.push_back(std::move(b));
    }
    // Newest first, so the index alone decides: with `keep` 2 and seconds 300, 200 and 100, the
    // last is removed. The name settles ties, which makes the order definite.
    std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) {
      return a.seconds != b.seconds ? a.seconds > b.seconds : a.name > b.name;
    });
    // Starts with the installed version, whose package must stay even if no kept backup carries
    // that version.
    std::set<std::string> kept_versions{installed_version};
    for (std::size_t i = 0; i < backups.size(); ++i) {
      if (i < keep) {
        kept_versions.insert(backups[i].version);
      } else {
        remove_logged(paths, paths.backup_dir / path_from_utf8(backups[i].name), "backup");
      }
    }
    ec.clear();
    // Collected first and removed after the walk, so the directory does not change under its
    // iterator.
    std::vector<fs::path> old_packages;
    for (auto it = fs::directory_iterator(paths.download_dir, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      const std::optional<std::string> version = package_version(path_to_utf8(it->path().filename()));
      if (version && !kept_versions.count(*version)) old_packages.push_back(it->path());
    }
    for (const fs::path& p : old_packages) remove_logged(paths, p, "package");
  } catch (const std::exception& e) {
    log(paths, std::string("Old backups kept: ") + e.what());
  }
}

}  // namespace brellium
