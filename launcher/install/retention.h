// Opt-in retention of backups and downloaded packages. Without it both stay for ever; with
// `update.keep_backups` in the installed version.json the launcher keeps that many of each after a
// successful installation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "launcher/base/install_paths.h"

namespace brellium {

// A backup directory's name, "<unix seconds>_<version>".
struct Backup {
  std::uint64_t seconds = 0;
  std::string name;
  std::string version;
};

// Whether `name` is of that form ("<digits>_<version>", at most 19 digits), and then its parts (a
// "-2", "-3", ... suffix of a second backup in one second stays part of the version text, which
// only matters for naming its package).
bool parse_backup_name(const std::string& name, Backup& out);

// Keeps the `keep` newest backups in BACKUP_DIR (named "<unix seconds>_<version>", newest by those
// seconds) and, in DOWNLOAD_DIR, the packages ("brellium_client_<version>.zip", with anything named
// after them such as a chunk map) of the versions those backups were made for; the package of
// `installed_version` always stays, whatever `keep` is. Everything else of these two kinds is
// removed, each logged as "Removed old backup: <name>" or "Removed old package: <name>"; a removal
// that fails is logged ("Old backup kept: <failure>") and the rest goes on. Never throws. Entries
// whose names are not of these forms are left alone. A `keep` of 0 removes nothing: 0 means "keep
// everything", however the setting wrote it ("0", "000", 0).
void prune_backups_and_packages(const InstallPaths& paths, std::size_t keep, const std::string& installed_version);

}  // namespace brellium
