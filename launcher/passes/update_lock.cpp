#include "launcher/passes/update_lock.h"

#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "launcher/base/errors.h"
#include "launcher/base/file_system.h"
#include "launcher/base/log.h"

namespace brellium {

static_assert(Limits{}.update_lock_wait == UPDATE_LOCK_WAIT && Limits{}.update_lock_poll == UPDATE_LOCK_POLL &&
              Limits{}.update_lock_stale == UPDATE_LOCK_STALE);

namespace {

// How long ago the lock file was last refreshed (zero when it cannot be told). The file's time is
// the file system's, written by another process: it is compared with the file system's clock,
// not with Env's.
std::chrono::milliseconds time_since_refresh(const std::filesystem::path& lock_file) {
  std::error_code ec;
  const auto written = std::filesystem::last_write_time(lock_file, ec);
  if (ec) return std::chrono::milliseconds(0);
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::filesystem::file_time_type::clock::now() - written);
}

// Closes the waiting text's window however the wait ends.
struct WaitWindow {
  ProgressSink* progress = nullptr;
  bool shown = false;
  void show() {
    if (!progress || shown) return;
    shown = true;
    progress->show_update_progress(UPDATE_LOCK_WAIT_TEXT);
  }
  ~WaitWindow() {
    try {
      if (shown) progress->close_update_progress();
    } catch (...) {
    }
  }
};

}  // namespace

std::optional<platform::FileLock> try_update_lock(const InstallPaths& paths) {
  const std::filesystem::path lock_file = paths.state_dir / "update.lock";
  std::error_code ec;
  const auto type = std::filesystem::symlink_status(lock_file, ec).type();
  if (type != std::filesystem::file_type::regular && type != std::filesystem::file_type::not_found) return std::nullopt;
  std::optional<platform::FileLock> lock = platform::try_lock_file(lock_file);
  // Refreshed at once, as acquire_update_lock's holder does: a launcher waiting meanwhile takes an
  // old time for a holder that stopped working.
  if (lock) lock->refresh();
  return lock;
}

platform::FileLock acquire_update_lock(const InstallPaths& paths, Env& env, ProgressSink* progress,
                                       const std::function<std::string()>& activity) {
  const Limits limits = env.limits();
  const std::chrono::milliseconds limit = limits.update_lock_wait;
  const std::chrono::milliseconds poll = limits.update_lock_poll;
  const std::chrono::milliseconds stale_after = limits.update_lock_stale;
  const std::filesystem::path& state_dir = paths.state_dir;
  make_state_directory(paths);
  const std::filesystem::path lock_file = state_dir / "update.lock";
  // A FIFO or device at the lock's name would stop every update for ever: it is removed; a
  // directory there is moved aside.
  remove_special_file(paths, lock_file);
  std::error_code ec;
  if (std::filesystem::symlink_status(lock_file, ec).type() == std::filesystem::file_type::directory) {
    log_entry_moved_aside(paths, lock_file, move_entry_aside(lock_file, env));
  }
  WaitWindow window{progress};
  std::chrono::milliseconds waited{0};
  std::string seen = activity ? activity() : std::string();
  std::optional<double> last_moved;  // when the holder's work was last seen moving (Env's clock)
  for (bool first = true;; first = false) {
    if (auto lock = platform::try_lock_file(lock_file)) {
      lock->refresh();
      return std::move(*lock);
    }
    if (activity && !first) {
      std::string now = activity();
      if (now != seen) {
        seen = std::move(now);
        last_moved = env.monotonic_seconds();
      }
    }
    const bool moving =
        last_moved && (env.monotonic_seconds() - *last_moved) * 1000 <= static_cast<double>(stale_after.count());
    // A holder refreshes the file as soon as it has the lock: a stale time seen after the first
    // try is a holder that stopped working (a stopped or hung process keeps its lock), unless its
    // work is seen moving.
    if (!first && !moving && time_since_refresh(lock_file) > stale_after) {
      throw LauncherError("the launcher updating this client has stopped responding");
    }
    if (waited >= limit) throw LauncherError("another launcher is still updating this client");
    if (first) {
      log(paths, "Waiting for another launcher to finish updating this client");
      window.show();
    }
    // The window stays serviced while it waits.
    env.sleep(poll, [progress] {
      if (progress) progress->keep_alive();
    });
    waited += poll;
  }
}

void LockRefreshingProgress::refresh() {
  const double now = env_.monotonic_seconds();
  if (now - last_refresh_ < std::chrono::duration<double>(UPDATE_LOCK_REFRESH).count()) return;
  last_refresh_ = now;
  lock_.refresh();
}

void LockRefreshingProgress::show_update_progress(const std::string& message) {
  refresh();
  inner_.show_update_progress(message);
}

void LockRefreshingProgress::set_update_progress(const std::string& message) {
  refresh();
  inner_.set_update_progress(message);
}

void LockRefreshingProgress::keep_alive() {
  refresh();
  inner_.keep_alive();
}

}  // namespace brellium
