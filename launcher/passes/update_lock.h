// One update at a time per install root, across processes. Launchers on systems without the
// single-instance rule (and launchers of different sessions) may run side by side on one root;
// their applications may, their update work may not: every pass that is about to apply an update
// (and every start that finds an interrupted installation to repair) first takes an advisory lock
// on paths.state_dir / "update.lock" and then decides again on the local version as it is now. The
// system releases the lock when a process dies, so a killed launcher never blocks the next one. A
// holder refreshes the lock file's modification time while it works, so a waiter can tell a
// stopped or hung holder from a working one and gives up on it after a short grace.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "launcher/base/env.h"
#include "launcher/base/install_paths.h"
#include "launcher/base/platform.h"
#include "launcher/base/progress_sink.h"

namespace brellium {

// How long a launcher waits for another launcher's update of the same root before giving up.
inline constexpr std::chrono::seconds UPDATE_LOCK_WAIT{600};
// How often it tries again meanwhile.
inline constexpr std::chrono::milliseconds UPDATE_LOCK_POLL{200};
// How often a holder refreshes the lock file while it works.
inline constexpr std::chrono::seconds UPDATE_LOCK_REFRESH{2};
// How long a holder may leave the lock file unrefreshed before a waiter gives up on it.
inline constexpr std::chrono::seconds UPDATE_LOCK_STALE{30};

// The text the progress window shows while a launcher waits for another one's update.
inline constexpr const char* UPDATE_LOCK_WAIT_TEXT = "另一个启动器正在更新本软件，请稍候。";

// Takes the update lock of the root of `paths` (its state directory is created when missing; a
// directory at the lock's name is moved aside, a FIFO or device removed) and refreshes it. When the lock is busy: logs
// "Waiting for another launcher to finish updating this client" once, shows UPDATE_LOCK_WAIT_TEXT
// in `progress` (when given; kept alive while waiting, closed when the wait ends), and tries again
// every UPDATE_LOCK_POLL (pausing through `env`). Throws LauncherError "the launcher updating this
// client has stopped responding" when the holder has not refreshed the lock file for
// UPDATE_LOCK_STALE, "another launcher is still updating this client" when the lock stays busy for
// UPDATE_LOCK_WAIT (each as Env::limit has it), IoError when the lock file cannot be opened. With
// `activity` (a text that changes whenever the holder's work moves, such as swap_activity), a
// holder whose text changed within UPDATE_LOCK_STALE (on Env's clock) counts as working although
// its lock file went unrefreshed.
platform::FileLock acquire_update_lock(const InstallPaths& paths, Env& env, ProgressSink* progress = nullptr,
                                       const std::function<std::string()>& activity = {});

// The update lock of the root of `paths` when no other launcher holds it, without waiting and
// without repairing the lock file: nothing when it is busy or not a plain file (for work that can
// wait for a later start). A lock file not there yet is made; the lock is refreshed once taken.
// Throws IoError when the state directory is not there or the file cannot be locked.
std::optional<platform::FileLock> try_update_lock(const InstallPaths& paths);

// The progress sink of a holder: passes everything on to `inner` and refreshes `lock` (at most
// every UPDATE_LOCK_REFRESH) whenever the update shows progress or keeps its window alive, which
// every long step does at least every KEEP_ALIVE_INTERVAL_MS; the interval goes by `env`'s clock.
class LockRefreshingProgress : public ProgressSink {
 public:
  LockRefreshingProgress(ProgressSink& inner, const platform::FileLock& lock, Env& env)
      : inner_(inner), lock_(lock), env_(env), last_refresh_(env.monotonic_seconds()) {}
  void show_update_progress(const std::string& message) override;
  void set_update_progress(const std::string& message) override;
  void close_update_progress() override { inner_.close_update_progress(); }
  void keep_alive() override;

 private:
  void refresh();
  ProgressSink& inner_;
  const platform::FileLock& lock_;
  Env& env_;
  double last_refresh_;
};

}  // namespace brellium
