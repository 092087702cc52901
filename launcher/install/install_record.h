// The record of the last installation (STATE_DIR / "install_record.json"): the installed version,
// the package's SHA-256 and every managed file below the install root with its size. Written
// durably once an installation's swap is on the disk, removed before the next swap begins, and
// compared at every start, so that a client the file system lost after a power cut (files emptied
// or gone although no journal says an installation was under way) is recognised and repaired from
// its package instead of run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "launcher/base/install_paths.h"

namespace brellium {

inline constexpr const char* INSTALL_RECORD_FILE = "install_record.json";

struct InstallRecord {
  std::string version;
  std::string package_sha256;  // lower-case hex; "" when the installation was given none
  // Every regular file of the managed items: the path below the install root (UTF-8, "/" between
  // components) and its size in bytes.
  std::vector<std::pair<std::string, std::uint64_t>> files;
  // The name of the backup directory (below BACKUP_DIR) the client was restored from, "" when it
  // was installed from a package: a client restored once is repaired from the same backup.
  std::string restored_from;
};

std::filesystem::path install_record_path(const InstallPaths& paths);

// The record of the managed items `items` as they are in the install root now (links are not
// followed; an item that is not there has no entry). Throws IoError.
InstallRecord record_installed_items(const InstallPaths& paths, const std::vector<std::string>& items,
                                     const std::string& version, const std::string& package_sha256);

// Writes the record (write_file_atomically: flushed, renamed, the directory flushed). Throws IoError.
void write_install_record(const InstallPaths& paths, const InstallRecord& record);

// Removes the record and flushes the state directory, so a power cut after it never finds a record
// of the client that is being replaced. Nothing there is no failure. Throws IoError.
void remove_install_record(const InstallPaths& paths);

// The record, or nothing when there is none. A record that cannot be read as one is logged
// ("Install record ignored: <reason>") and treated as none.
std::optional<InstallRecord> read_install_record(const InstallPaths& paths);

// The first file of the record that is missing from the install root or has another size
// ("<path>: missing", "<path>: 0 bytes instead of 123"), or nothing when every one is in place.
std::optional<std::string> first_lost_file(const InstallPaths& paths, const InstallRecord& record);

}  // namespace brellium
