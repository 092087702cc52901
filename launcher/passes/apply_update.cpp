#include "launcher/passes/apply_update.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "launcher/download/download_limits.h"
#include "launcher/download/download_update.h"
#include "launcher/download/sha256_file.h"
#include "launcher/install/install_limits.h"
#include "launcher/install/package_check.h"
#include "launcher/install/package_extract.h"
#include "launcher/install/install_package.h"
#include "launcher/install/retention.h"
#include "launcher/progress/update_progress.h"
#include "launcher/base/errors.h"
#include "launcher/base/install_paths.h"
#include "launcher/base/file_system.h"
#include "launcher/base/log.h"
#include "launcher/net/url_text.h"
#include "launcher/signing/signed_response.h"
#include "launcher/update_check/version.h"
#include "launcher/update_check/version_service.h"
#include "launcher/base/text.h"

namespace brellium {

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

// The package size the response names (`size`), 0 when it names none. Only a whole number of
// bytes (a JSON integer, or a string of at most 19 decimal digits) bounds the download; any other
// value ("5 MB", 1.2, -1, true) is the server's own business and is ignored with one log line.
std::uint64_t named_package_size(const Record& remote, const InstallPaths& paths) {
  if (member_absent_or_empty(remote, "size")) return 0;
  const Record& size = remote.at("size");
  const std::string text = member_text(remote, "size");
  const bool whole = (size.is_number_integer() || size.is_string()) && !text.empty() && text.size() <= 19 &&
                     text.find_first_not_of("0123456789") == std::string::npos;
  if (whole) return std::stoull(text);
  log(paths, "Version response size ignored: " + text + " is not a whole number of bytes");
  return 0;
}

// The chunk map the response offers for a differential download: `chunk_map_url` (resolved like
// `download_url`) with its `chunk_map_sha256`. Nothing when the response names no map; a map
// without its digest is not used (logged).
std::optional<ChunkMapOffer> chunk_map_offer(const Record& local, const Record& remote,
                                             const std::string& package_digest, const InstallPaths& paths) {
  const std::string url = trim_space(member_text(remote, "chunk_map_url", ""));
  if (url.empty()) return std::nullopt;
  ChunkMapOffer offer;
  offer.map_sha256 = to_lower_ascii(trim_space(member_text(remote, "chunk_map_sha256", "")));
  if (offer.map_sha256.empty()) {
    log(paths, "Differential download skipped: server did not provide chunk_map_sha256");
    return std::nullopt;
  }
  Record addressed = remote;
  addressed["download_url"] = url;
  try {
    offer.url = resolve_download_url(local, addressed);
  } catch (const Failure& e) {
    log(paths, std::string("Differential download skipped: ") + e.what());
    return std::nullopt;
  }
  offer.package_sha256 = package_digest;
  return offer;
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
    required_public_keys(client);
  } catch (const LauncherError& e) {
    throw LauncherError(std::string("update package version.json: ") + e.what());
  }
}

}  // namespace

bool is_usable_version_text(const std::string& version) {
  if (version.find_first_of("/\\:") != std::string::npos) return false;
  // With both separators refused, the only ".." segment left is the whole text.
  return version != "..";
}

void apply_update(const Record& local, const Record& remote, const UpdateContext& context) {
  const std::string version = member_text(remote, "version", "");
  std::vector<std::string> urls = resolve_download_urls(local, remote);
  if (urls.size() > DOWNLOAD_ADDRESS_LIMIT) {
    // Three attempts per address: a long mirror list would keep the user waiting for hours.
    log(context.paths, "Download addresses cut to the first " + std::to_string(DOWNLOAD_ADDRESS_LIMIT) + " of " +
                           std::to_string(urls.size()));
    urls.resize(DOWNLOAD_ADDRESS_LIMIT);
  }
  const std::uint64_t expected_size = named_package_size(remote, context.paths);
  const std::string expected_digest = to_lower_ascii(trim_space(member_text(remote, "sha256", "")));
  if (expected_digest.empty()) throw LauncherError("server did not provide sha256");
  if (!is_usable_version_text(version)) {
    throw LauncherError("update version cannot be used as a file name: " + version);
  }

  const InstallPaths& paths = context.paths;
  ProgressSink& progress = context.progress;
  const auto package_file = paths.download_dir / ("brellium_client_" + version + ".zip");

  progress.show_update_progress("检测到新版 " + version + "，正在准备自动更新。");
  ProgressWindowGuard window_guard{progress};

  cleanup_work_dirs(paths);
  make_state_directory(paths, paths.download_dir, context.env);
  log(paths, "Downloading " + urls.front());
  DownloadContext download = context.download();
  download.expected_size = expected_size;
  const std::optional<ChunkMapOffer> offer = chunk_map_offer(local, remote, expected_digest, paths);
  download_update(urls, package_file, download, offer ? &*offer : nullptr);

  progress.set_update_progress("下载完成，正在校验完整性。");
  if (to_lower_ascii(sha256_file(package_file, context.keep_alive())) != expected_digest) {
    throw LauncherError("sha256 mismatch");
  }

  progress.set_update_progress("校验通过，正在解压更新文件。");
  const InstallContext install = context.install();
  require_space_for_package(package_file, install);
  try {
    make_state_directory(paths, paths.staging_dir, context.env);
    safe_extract(package_file, paths.staging_dir, context.keep_alive());
    const auto package_root = find_package_root(paths.staging_dir);
    validate_package(package_root, version);
    require_valid_signing_members(package_root);
    require_installable_paths(package_root, version, install);

    progress.set_update_progress("正在安装更新文件，完成后会自动打开软件。");
    install_package(package_root, version, install);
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
  log(paths, "Updated to " + version);
  keep_configured_backups(paths, version);
}

}  // namespace brellium
