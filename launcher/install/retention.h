// Opt-in retention of backups and downloaded packages. Without it both stay for ever; with
// `update.keep_backups` in the installed version.json the launcher keeps that many of each after a
// successful installation.
#pragma once

#include <cstddef>
#include <string>

#include "launcher/base/install_paths.h"

namespace brellium {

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
