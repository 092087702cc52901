#include "launcher/passes/update_lock.h"

#include <system_error>
#include <thread>

#include "launcher/base/errors.h"
#include "launcher/base/log.h"

namespace brellium {

platform::FileLock acquire_update_lock(const InstallPaths& paths, const UpdateLockWaiting& waiting) {
  const std::filesystem::path& state_dir = paths.state_dir;
  make_state_directory(paths);
  const std::filesystem::path lock_file = state_dir / "update.lock";
  // A directory at the lock's name would stop every update for ever: it is moved aside.
  std::error_code ec;
  if (std::filesystem::symlink_status(lock_file, ec).type() == std::filesystem::file_type::directory) {
    log_entry_moved_aside(paths, lock_file, move_entry_aside(lock_file));
  }
  std::chrono::milliseconds waited{0};
  for (bool first = true;; first = false) {
    if (auto lock = platform::try_lock_file(lock_file)) return std::move(*lock);
    if (waited >= waiting.limit) throw LauncherError("another launcher is still updating this client");
    if (first) log(paths, "Waiting for another launcher to finish updating this client");
    if (waiting.sleep) {
      waiting.sleep(waiting.poll);
    } else {
      std::this_thread::sleep_for(waiting.poll);
    }
    waited += waiting.poll;
  }
}

}  // namespace brellium
