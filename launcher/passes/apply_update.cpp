#include "launcher/passes/apply_update.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "launcher/base/errors.h"
#include "launcher/base/file_system.h"
#include "launcher/base/install_paths.h"
#include "launcher/base/log.h"
#include "launcher/base/progress_sink.h"
#include "launcher/base/text.h"
#include "launcher/download/download_limits.h"
#include "launcher/download/download_update.h"
#include "launcher/download/sha256_file.h"
#include "launcher/install/client_entries.h"
#include "launcher/install/install_journal.h"
#include "launcher/install/install_limits.h"
#include "launcher/install/install_package.h"
#include "launcher/install/install_record.h"
#include "launcher/install/package_check.h"
#include "launcher/install/package_extract.h"
#include "launcher/install/retention.h"
#include "launcher/net/url_text.h"
#include "launcher/passes/new_launcher_record.h"
#include "launcher/passes/staged_self_check.h"
#include "launcher/signing/signed_response.h"
#include "launcher/update_check/version.h"
#include "launcher/update_check/version_offer.h"
#include "launcher/update_check/version_service.h"

namespace brellium {

namespace fs = std::filesystem;

namespace {

// Closes the progress window however the update ends.
struct ProgressWindowGuard {
  ProgressSink& progress;
  ~ProgressWindowGuard() {
    // A destructor must not throw (std::terminate): a failure to close (even bad_alloc) is dropped.
    try {
      progress.close_update_progress();
    } catch (...) {
    }
  }
};

// The chunk map the offer names for a differential download, with the package's digest. Nothing
// when it names none; one it names but cannot use is logged.
std::optional<ChunkMapOffer> chunk_map_offer(const VersionOffer& offer, const InstallPaths& paths) {
  if (!offer.chunk_map_unused.empty()) log(paths, "Differential download skipped: " + offer.chunk_map_unused);
  if (offer.chunk_map_url.empty()) return std::nullopt;
  return ChunkMapOffer{offer.chunk_map_url, offer.chunk_map_sha256, offer.sha256};
}

// The installed version.json's optional `update.keep_backups`: a whole number of backups (and
// packages of installed versions) to keep; absent or empty, or 0 in any form (the number, "0",
// "000"): everything stays. A string counts only when it is the digits of a count (the record's
// text of a value), so " 3", "3.0" or "-1" are not counts.
void keep_configured_backups(const InstallPaths& paths, const std::string& version) {
  try {
    const Record update = member_object(load_local_version(paths), "update");
    if (member_absent_or_empty(update, "keep_backups")) return;
    const std::string text = member_text(update, "keep_backups");
    const bool count = !text.empty() && text.size() <= 6 &&
                       std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!count) {
      log(paths, "update.keep_backups ignored: " + text + " is not a count");
      return;
    }
    prune_backups_and_packages(paths, static_cast<std::size_t>(std::stoul(text)), version);
  } catch (const std::exception& e) {
    log(paths, std::string("Old backups kept: ") + e.what());
  }
}

// A client whose version.json names a malformed key would refuse every later response, or one
// that reads as none would accept unsigned ones: such a package is refused before it is installed,
// and the installed client stays to take a corrected release.
void require_valid_signing_members(const std::filesystem::path& package_root) {
  try {
    std::vector<std::string> repeated;
    const Record client = read_json_file(package_root / "version.json", &repeated);
    refuse_repeated_signing_members(repeated);
    required_keys(client);
  } catch (const LauncherError& e) {
    throw LauncherError(std::string("update package version.json: ") + e.what());
  }
}

// Unpacks the verified package file, validates it and installs it; the staging directory is
// cleared at the end whatever happens.
// How a package is installed: an ordinary update, a whole-client update (its launcher proved
// first), or the repair of a whole client from its kept package (proved when it was installed).
enum class PackageKind { update, whole_client, whole_client_repair };

void install_package_file(const fs::path& package_file, const std::string& version, const std::string& digest,
                          const UpdateContext& context, PackageKind kind = PackageKind::update) {
  const InstallPaths& paths = context.paths;
  const bool whole = kind != PackageKind::update;
  require_space_for_package(package_file, context, whole);
  try {
    make_state_directory(paths, paths.staging_dir, context.env);
    safe_extract(package_file, paths.staging_dir, context.keep_alive_function());
    const auto package_root = find_package_root(paths.staging_dir);
    validate_package(package_root, version);
    require_valid_signing_members(package_root);
    std::optional<std::vector<std::string>> items;
    if (whole) items = whole_client_items(package_root, paths);
    require_installable_paths(package_root, version, context, items);
    // A whole-client release proves that its launcher and runtime start before anything is given up.
    if (kind == PackageKind::whole_client_repair) mark_launcher_executable(package_root);
    if (kind == PackageKind::whole_client) {
      require_passing_self_check(package_root, context);
      // An installation a killed launcher left half done is completed or undone first (as
      // install_package would): the previous launcher is kept from a whole root, never from one
      // whose launcher that swap had moved aside.
      repair_from_install_journal(context, await_repaired_launcher(context));
      keep_previous_launcher(context);
    }

    context.progress.set_update_progress("正在安装更新文件，完成后会自动打开软件。");
    // The new launcher's first start is awaited (new_launcher_record.h), recorded before the
    // journal goes so that a kill leaves it to the repair.
    install_package(
        package_root, version, context, digest, items,
        [&] {
          if (kind == PackageKind::whole_client) record_new_launcher(context, version);
        },
        await_repaired_launcher(context));
  } catch (...) {
    // A failed update leaves no unpacked tree, whole or half, taking the space the application
    // is about to run in.
    try {
      cleanup_work_dirs(paths);
    } catch (const std::exception& e) {
      log(paths, std::string("Staging directory kept: ") + e.what());
    }
    throw;
  }
  cleanup_work_dirs(paths);
}

}  // namespace

void reinstall_from_package(const std::string& version, const std::string& package_sha256,
                            const UpdateContext& context) {
  if (!is_usable_version_text(version) || version.empty())
    throw LauncherError("install record names an unusable version: " + version);
  if (package_sha256.empty()) throw LauncherError("install record names no package digest");
  const fs::path package_file = context.paths.download_dir / path_from_utf8("brellium_client_" + version + ".zip");
  std::error_code ec;
  if (!fs::is_regular_file(package_file, ec)) throw LauncherError("package of " + version + " not kept");
  if (to_lower_ascii(sha256_file(package_file, context.keep_alive_function())) != package_sha256) {
    throw LauncherError("sha256 mismatch");
  }
  // A client whose record names entries beyond the managed items was installed whole.
  const std::optional<InstallRecord> record = read_install_record(context.paths);
  const bool whole = record && std::any_of(record->files.begin(), record->files.end(), [](const auto& file) {
                       const std::string top = file.first.substr(0, file.first.find('/'));
                       return std::find(MANAGED_ITEMS.begin(), MANAGED_ITEMS.end(), top) == MANAGED_ITEMS.end();
                     });
  install_package_file(package_file, version, package_sha256, context,
                       whole ? PackageKind::whole_client_repair : PackageKind::update);
}

std::string restore_backup_before(const std::string& version, const UpdateContext& context,
                                  const std::string& restored_from) {
  std::optional<std::pair<std::uint64_t, fs::path>> newest;
  std::error_code ec;
  // A client restored once goes back to the same backup: the one named for its version now holds
  // the damaged client that restoration replaced.
  const fs::path same = context.paths.backup_dir / path_from_utf8(restored_from);
  if (!restored_from.empty() && fs::is_directory(fs::symlink_status(same, ec))) newest = std::make_pair(0, same);
  for (fs::directory_iterator it(context.paths.backup_dir, ec), end; !ec && it != end; it.increment(ec)) {
    Backup b;
    if (!parse_backup_name(path_to_utf8(it->path().filename()), b) || !fs::is_directory(it->symlink_status(ec)))
      continue;
    const std::string& rest = b.version;
    const bool named_for_version =
        rest == version ||
        (rest.size() > version.size() + 1 && rest.compare(0, version.size() + 1, version + "-") == 0 &&
         rest.find_first_not_of("0123456789", version.size() + 1) == std::string::npos);
    if (!named_for_version || (newest && newest->second == same)) continue;
    if (!newest || b.seconds >= newest->first) newest = std::make_pair(b.seconds, it->path());
  }
  if (!newest) throw LauncherError("no backup of the client before " + version);
  const fs::path& backup = newest->second;
  const std::string restored = member_text(read_json_file(backup / "version.json"), "version", "");
  validate_package(backup, restored);
  // A whole client's backup also holds its launcher, runtime and Lib: they go back with it, and
  // the record of the restored client names them, so later starts check them too, and the backup
  // it came from, in the same write.
  install_package(backup, restored, context, "", whole_client_backup_items(backup, context.paths, context.mode), {},
                  await_repaired_launcher(context), path_to_utf8(backup.filename()));
  return restored;
}

namespace {

// The checks of an offer before any window or request, with the log lines of what it ignores.
void check_offer(const VersionOffer& offer, const UpdateContext& context) {
  if (offer.urls.empty()) throw LauncherError("download_url is empty");
  if (offer.addresses_offered > offer.urls.size()) {
    log(context.paths, "Download addresses cut to the first " + std::to_string(offer.urls.size()) + " of " +
                           std::to_string(offer.addresses_offered));
  }
  if (!offer.ignored_size.empty()) {
    log(context.paths, "Version response size ignored: " + offer.ignored_size + " is not a whole number of bytes");
  }
  require_installable_offer(offer);
}

// Whether `package_file` is the offered package whole: the offered size (when named) and digest.
// An earlier pass fetched it ahead (download_for_later); anything else is fetched again.
bool holds_offered_package(const fs::path& package_file, const VersionOffer& offer, const UpdateContext& context) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(package_file, ec))) return false;
  if (offer.size != 0 && fs::file_size(package_file, ec) != offer.size) return false;
  try {
    return to_lower_ascii(sha256_file(package_file, context.keep_alive_function())) == offer.sha256;
  } catch (const std::exception&) {
    return false;
  }
}

// The offered package in DOWNLOAD_DIR, its digest checked: one already there whole is used
// without the network, else it is downloaded.
fs::path fetch_offered_package(const VersionOffer& offer, const UpdateContext& context) {
  const InstallPaths& paths = context.paths;
  const auto package_file = paths.download_dir / ("brellium_client_" + offer.version + ".zip");
  make_state_directory(paths, paths.download_dir, context.env);
  if (holds_offered_package(package_file, offer, context)) {
    log(paths, "Package of " + offer.version + " already downloaded: " + path_to_utf8(package_file));
    return package_file;
  }
  log(paths, "Downloading " + offer.urls.front());
  const DownloadResult received = download_update({.urls = offer.urls,
                                                   .target = package_file,
                                                   .expected_size = offer.size,
                                                   .chunk_map = chunk_map_offer(offer, paths)},
                                                  context);

  context.progress.set_update_progress("下载完成，正在校验完整性。");
  // A rebuilt differential package was checked against the offered digest as it was written.
  if (!received.sha256_checked &&
      to_lower_ascii(sha256_file(package_file, context.keep_alive_function())) != offer.sha256) {
    throw LauncherError("sha256 mismatch");
  }
  return package_file;
}

}  // namespace

void apply_update(const VersionOffer& offer, const UpdateContext& context) {
  check_offer(offer, context);
  const std::string& version = offer.version;
  const InstallPaths& paths = context.paths;
  ProgressSink& progress = context.progress;

  progress.show_update_progress("检测到新版 " + version + "，正在准备自动更新。");
  ProgressWindowGuard window_guard{progress};

  cleanup_work_dirs(paths);
  const fs::path package_file = fetch_offered_package(offer, context);

  progress.set_update_progress("校验通过，正在解压更新文件。");
  install_package_file(package_file, version, offer.sha256, context,
                       offer.whole_client ? PackageKind::whole_client : PackageKind::update);
  log(paths, "Updated to " + version);
  keep_configured_backups(paths, version);
}

void download_for_later(const VersionOffer& offer, const UpdateContext& context) {
  check_offer(offer, context);
  context.progress.show_update_progress("检测到新版 " + offer.version + "，正在准备自动更新。");
  ProgressWindowGuard window_guard{context.progress};
  fetch_offered_package(offer, context);
  log(context.paths, "Package of " + offer.version + " downloaded for the next start");
}

}  // namespace brellium
