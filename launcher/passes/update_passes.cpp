#include "launcher/passes/update_passes.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "launcher/base/errors.h"
#include "launcher/base/install_paths.h"
#include "launcher/base/log.h"
#include "launcher/base/platform.h"
#include "launcher/base/text.h"
#include "launcher/diagnostics/diagnostics.h"
#include "launcher/install/install_journal.h"
#include "launcher/install/install_package.h"
#include "launcher/install/install_record.h"
#include "launcher/passes/apply_update.h"
#include "launcher/passes/new_launcher_record.h"
#include "launcher/passes/staged_self_check.h"
#include "launcher/passes/update_lock.h"
#include "launcher/signing/rollout.h"
#include "launcher/signing/verified_version.h"
#include "launcher/update_check/version.h"
#include "launcher/update_check/version_service.h"

namespace brellium {

namespace {

const char* const kLocalVersionFailedTitle = "澈岚计算软件启动失败";
const char* const kLocalVersionFailedMessage =
    "本机安装不完整，缺少 version.json 或版本文件损坏。请从官网重新下载安装最新版。";
const char* const kRepairFailedMessage =
    "上次更新没有完成，软件文件暂时无法恢复。请关闭其他正在运行的澈岚计算软件后重新打开；"
    "如仍失败，请把 .launcher\\diagnostics.json 和 .launcher\\launcher.log 发给管理员。";
const char* const kGateTitle = "需要更新后再启动";
const char* const kGateMessage =
    "本机版本过旧，继续打开可能出现旧界面或重新登录异常。\n\n"
    "请检查网络后重新打开软件；如仍失败，请把 .launcher\\diagnostics.json 和 "
    ".launcher\\launcher.log 发给管理员。";

// The response's members as received (not trimmed, not resolved).
DiagnosticsData server_members(const VersionOffer& offer, bool update_required, const char* stage) {
  const Record& remote = offer.response;
  return {
      {"server_version", member_text(remote, "version", "")},
      {"server_download_url", member_text(remote, "download_url", "")},
      {"server_sha256", member_text(remote, "sha256", "")},
      {"update_required", update_required},
      {"update_stage", stage},
  };
}

DiagnosticsData updated_members(const VersionOffer& offer, const char* stage) {
  DiagnosticsData data = server_members(offer, true, stage);
  data.emplace_back("updated_to", offer.version);
  return data;
}

DiagnosticsData failure_members(const char* stage, const std::string& error) {
  return {{"update_stage", stage}, {"last_error", error}};
}

// An update that looks due is decided again under the update lock, on the local version as it
// is once the lock is held: another launcher on the same root may have installed it meanwhile.
struct Decision {
  Record local;
  bool due = false;
  platform::FileLock lock;  // held while `due`, until the pass ends
};

// Whether the staged rollout holds this due update back (logged). A client below the response's
// minimum, or one the start gate would refuse, always takes the update.
bool deferred_by_rollout(const InstallPaths& paths, const Record& local, const VersionOffer& offer) {
  if (!offer.ignored_rollout.empty()) {
    log(paths, "Version response rollout_percent ignored: " + offer.ignored_rollout + " in an unsigned response");
  }
  if (!offer.ignored_whole_client.empty()) {
    log(paths, "Version response whole_client ignored: " + offer.ignored_whole_client + " in an unsigned response");
  }
  if (offer.rollout_percent >= 100) return false;
  const std::string current = member_text(local, "version", "0.0.0");
  const char* must = nullptr;
  if (!offer.minimum.empty() && compare_versions(current, offer.minimum) < 0) {
    must = "this client is below the minimum supported version";
  } else if (to_lower_ascii(member_text(local, "ui_engine", "")) != "html" ||
             compare_versions(current, MINIMUM_HTML_VERSION) < 0) {
    must = "the start gate would refuse this client";
  }
  if (must != nullptr) {
    log(paths, "Update to " + offer.version + " taken ahead of the staged rollout (" +
                   std::to_string(offer.rollout_percent) + " %): " + must);
    return false;
  }
  std::string problem;
  const std::string id = rollout_identifier(paths, &problem);
  if (!problem.empty()) log(paths, problem);
  const double place = rollout_place(id, offer.version);
  if (place < offer.rollout_percent) return false;
  log(paths, deferred_update_text(offer.version, offer.rollout_percent, place));
  return true;
}

Decision decide(const UpdateContext& context, const Record& local, const VersionOffer& offer) {
  const Record& remote = offer.response;
  Decision d{local, should_update(local, remote), {}};
  if (d.due && deferred_by_rollout(context.paths, local, offer)) d.due = false;
  if (!d.due) return d;
  d.lock = acquire_update_lock(context.paths, context.env, &context.progress);
  d.local = load_local_version(context.paths);
  d.due = should_update(d.local, remote);
  if (!d.due) {
    log(context.paths,
        "Another launcher has updated this client meanwhile: " + member_text(d.local, "version", "0.0.0"));
  }
  return d;
}

// The same context with another progress sink.
UpdateContext with_progress(const UpdateContext& context, ProgressSink& progress) {
  return {.paths = context.paths,
          .mode = context.mode,
          .progress = progress,
          .env = context.env,
          .runtime_loaded = context.runtime_loaded};
}

// Applies a decided update while the holder keeps its lock refreshed through the update's progress.
void apply_update_holding_lock(const Decision& d, const VersionOffer& offer, const UpdateContext& context) {
  LockRefreshingProgress progress(context.progress, d.lock, context.env);
  apply_update(offer, with_progress(context, progress));
}

// Completes or undoes the installation a killed launcher left half done; a whole-client one that
// is completed awaits its launcher's first start as an uninterrupted one does.
JournalRepair repair_journal(const UpdateContext& context) {
  return repair_from_install_journal(context, await_repaired_launcher(context));
}

// A client that the file system lost after a power cut, without a journal: the record of the last
// installation names a file that is missing or has another size. It is installed again from its
// package in the download directory (digest checked), without the server; when that cannot be
// done the start is refused with the notice rather than an empty client run.
bool repair_lost_client(const UpdateContext& context) {
  const InstallPaths& paths = context.paths;
  const std::optional<InstallRecord> record = read_install_record(paths);
  if (!record) return true;
  const std::optional<std::string> lost = first_lost_file(paths, *record);
  if (!lost) return true;
  log(paths, "Installed client damaged: " + *lost);
  std::string text;
  try {
    const platform::FileLock lock = acquire_update_lock(paths, context.env, &context.progress);
    // Another launcher may have repaired it meanwhile.
    const std::optional<InstallRecord> current = read_install_record(paths);
    if (has_install_journal(paths)) {
      repair_journal(context);
      return true;
    }
    if (!current || !first_lost_file(paths, *current)) return true;
    LockRefreshingProgress progress(context.progress, lock, context.env);
    std::string package_failure;
    try {
      reinstall_from_package(current->version, current->package_sha256, with_progress(context, progress));
      log(paths, "Repaired the damaged client from its package: " + current->version);
      return true;
    } catch (const std::exception& e) {
      package_failure = e.what();
    }
    // Without its package, the client as it was before that installation, whole, rather than none.
    try {
      const std::string restored =
          restore_backup_before(current->version, with_progress(context, progress), current->restored_from);
      log(paths, "Repaired the damaged client from its backup: " + restored + " (" + package_failure + ")");
      return true;
    } catch (const std::exception& e) {
      text = package_failure + "; " + e.what();
    }
  } catch (const std::exception& e) {
    text = e.what();
  }
  log(paths, "Damaged client not repaired: " + text);
  write_diagnostics(paths, context.mode, failure_members("install_repair_failed", text));
  notify_user(paths, kLocalVersionFailedTitle, kLocalVersionFailedMessage);
  return false;
}

// What finished installations could not remove (on Windows the launcher they renamed aside while
// it ran) goes at a later start, while no other launcher is updating the client; a busy lock
// leaves it for the next start.
void remove_install_leftovers(const UpdateContext& context) {
  if (!has_install_leftovers(context.paths)) return;
  try {
    const std::optional<platform::FileLock> lock = try_update_lock(context.paths);
    if (!lock || has_install_journal(context.paths)) return;
    clear_install_leftovers(context);
  } catch (const std::exception& e) {
    log(context.paths, std::string("Install leftovers kept: ") + e.what());
  }
}

}  // namespace

bool repair_interrupted_installation(const UpdateContext& context, bool check_record) {
  const InstallPaths& paths = context.paths;
  if (!has_install_journal(paths)) {
    if (check_record) remove_install_leftovers(context);
    return !check_record || repair_lost_client(context);
  }
  std::string text;
  try {
    // A holder whose swap still moves is working, even when its lock file goes unrefreshed (a slow
    // rename, a scanner holding a file).
    const platform::FileLock lock =
        acquire_update_lock(paths, context.env, &context.progress, [&paths] { return swap_activity(paths); });
    // The repair's long copies keep the lock refreshed, as an update does.
    LockRefreshingProgress progress(context.progress, lock, context.env);
    if (repair_journal(with_progress(context, progress)) != JournalRepair::nothing) {
      // As after an installation: what the interrupted update unpacked is of no more use.
      try {
        cleanup_work_dirs(paths);
      } catch (const std::exception& e) {
        log(paths, std::string("Staging directory kept: ") + e.what());
      }
    }
    return true;
  } catch (const std::exception& e) {
    text = e.what();
  }
  log(paths, "Interrupted installation not repaired: " + text);
  if (!has_install_journal(paths)) return true;  // the other launcher finished meanwhile
  write_diagnostics(paths, context.mode, failure_members("install_repair_failed", text));
  // The client whose items are all in place starts: the swap never touched it (a holder stopped
  // before its first move), or the undo got every item back and failed only on the state
  // directory's side (a version.json that cannot be moved, a journal that cannot be removed).
  const ClientInPlace whole = client_in_place(context);
  if (whole != ClientInPlace::neither) {
    log(paths, whole == ClientInPlace::previous ? "Starting the previous client: its items are all in place"
                                                : "Starting the installed client: its items are all in place");
    return true;
  }
  notify_user(paths, kLocalVersionFailedTitle, kRepairFailedMessage);
  return false;
}

bool check_and_update(const UpdateContext& context) {
  const Record local = load_local_version(context.paths);
  const VersionOffer offer = fetch_verified_version(local, context.paths, context.env);
  const Decision d = decide(context, local, offer);
  write_diagnostics(context.paths, context.mode, server_members(offer, d.due, "checked"));
  if (!d.due) return false;
  if (offer.whole_client && context.runtime_loaded) {
    log(context.paths, "Whole-client update to " + offer.version + " waits for the next start: the runtime is loaded");
    // Its package is fetched now, so that the next preflight installs it without waiting on the network.
    LockRefreshingProgress progress(context.progress, d.lock, context.env);
    download_for_later(offer, with_progress(context, progress));
    return false;
  }
  apply_update_holding_lock(d, offer, context);
  write_diagnostics(context.paths, context.mode, updated_members(offer, "updated"));
  return true;
}

bool try_check_and_update(const UpdateContext& context) {
  try {
    return check_and_update(context);
  } catch (const std::exception& e) {
    // The five failure kinds end here; anything else the file system or a library throws is
    // treated the same way, so the pass never ends the launcher.
    const std::string text = e.what();
    log(context.paths, "Update skipped: " + text);
    write_diagnostics(context.paths, context.mode, failure_members("failed", text));
    return false;
  }
}

bool preflight_update_before_run(const UpdateContext& context) {
  const InstallPaths& paths = context.paths;
  Record local;
  try {
    local = load_local_version(paths);
  } catch (const std::exception& e) {
    write_diagnostics(paths, context.mode, failure_members("local_version_failed", e.what()));
    notify_user(paths, kLocalVersionFailedTitle, kLocalVersionFailedMessage);
    return false;
  }

  if (!is_expected_install_root(paths)) {
    log(paths, "Warning: running outside expected install root: " + path_to_utf8(paths.root));
  }

  try {
    const VersionOffer offer = fetch_verified_version(local, paths, context.env);
    const Decision d = decide(context, local, offer);
    write_diagnostics(paths, context.mode, server_members(offer, d.due, "preflight_checked"));
    if (d.due) {
      apply_update_holding_lock(d, offer, context);
      write_diagnostics(paths, context.mode, updated_members(offer, "preflight_updated"));
    }
    return true;
  } catch (const std::exception& e) {
    const std::string text = e.what();
    // The gate judges the version read before the pass, even when an installation has
    // replaced the files since.
    const std::string local_version = member_text(local, "version", "0.0.0");
    const std::string ui_engine = to_lower_ascii(member_text(local, "ui_engine", ""));
    write_diagnostics(paths, context.mode, failure_members("preflight_failed", text));
    log(paths, "Preflight update failed: " + text);
    if (ui_engine != "html" || compare_versions(local_version, MINIMUM_HTML_VERSION) < 0) {
      notify_user(paths, kGateTitle, kGateMessage);
      return false;
    }
    return true;
  }
}

}  // namespace brellium
