// One update at a time per install root, across processes. Launchers on systems without the
// single-instance rule (and launchers of different sessions) may run side by side on one root;
// their applications may, their update work may not: every pass that is about to apply an update
// first takes an advisory lock on paths.state_dir / "update.lock" and then decides again on the local
// version as it is now. The system releases the lock when a process dies, so a killed launcher
// never blocks the next one.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>

#include "launcher/base/install_paths.h"
#include "launcher/base/platform.h"

namespace brellium {

// How long a launcher waits for another launcher's update of the same root before giving up.
inline constexpr std::chrono::seconds UPDATE_LOCK_WAIT{600};
// How often it tries again meanwhile.
inline constexpr std::chrono::milliseconds UPDATE_LOCK_POLL{200};

struct UpdateLockWaiting {
  std::chrono::milliseconds limit = UPDATE_LOCK_WAIT;
  std::chrono::milliseconds poll = UPDATE_LOCK_POLL;
  // The pause between tries; empty: the real one. Tests pass a recorder so nothing waits.
  std::function<void(std::chrono::milliseconds)> sleep;
};

// Takes the update lock of the root of `paths` (its state directory is created when missing).
// Logs "Waiting for another launcher to finish updating this client" once when the lock is busy.
// Throws LauncherError "another launcher is still updating this client" when the lock stays busy
// for `waiting.limit`, IoError when the lock file cannot be opened.
platform::FileLock acquire_update_lock(const InstallPaths& paths, const UpdateLockWaiting& waiting = {});

}  // namespace brellium
