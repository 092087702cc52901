// Carrying out one decided update: download, digest check, unpacking, validation, installation,
// with the progress window open for the whole time.
#pragma once

#include <cstddef>
#include <string>

#include "launcher/base/json_record.h"
#include "launcher/base/update_context.h"
#include "launcher/update_check/version_offer.h"

namespace brellium {

// Installs the client the version response offers. Returns when the new client is installed and
// the staging directory cleared; throws one of the failure kinds otherwise. A package already in
// DOWNLOAD_DIR ("brellium_client_<version>.zip") with the offered size and SHA-256 is installed
// without the network ("Package of <version> already downloaded: <path>").
void apply_update(const VersionOffer& offer, const UpdateContext& context);

// Downloads the package the version response offers into DOWNLOAD_DIR and checks its SHA-256,
// as apply_update does, without installing it ("Package of <version> downloaded for the next
// start"): the pass that installs the offer later finds it there whole. Throws one of the failure
// kinds.
void download_for_later(const VersionOffer& offer, const UpdateContext& context);

// Installs the client again from its package kept in DOWNLOAD_DIR ("brellium_client_<version>.zip"),
// without the server: the package's SHA-256 must be `package_sha256`, then it is unpacked,
// validated and installed as an update is. Throws one of the failure kinds ("package of <version>
// not kept", "sha256 mismatch", ...).
void reinstall_from_package(const std::string& version, const std::string& package_sha256,
                            const UpdateContext& context);

// Installs the client the newest backup made by the installation of `version` holds (the client
// as it was before that installation; BACKUP_DIR / "<unix seconds>_<version>", "-2", ... counted
// too), validated against its own version.json, without the server; the backup stays. A backup
// made by a whole-client installation restores the launcher, the runtime and Lib it holds too
// (whole_client_backup_items), and the record of the restored client names them and the backup
// (InstallRecord::restored_from). `restored_from`, when the directory of that name is there, is
// the backup used instead: a client restored once is restored again from the same. Returns
// that client's version. LauncherError "no backup of the client before <version>" when there is
// none; the failure of its validation or installation otherwise.
std::string restore_backup_before(const std::string& version, const UpdateContext& context,
                                  const std::string& restored_from = "");

}  // namespace brellium
