#include "launcher/app/single_instance.h"

#include <exception>

#include "launcher/base/log.h"

namespace brellium {

namespace {
// The handle of the mutex once this process has created it; never closed by the launcher.
void* SINGLE_INSTANCE_MUTEX = nullptr;
}  // namespace

bool acquire_single_instance_lock_with(const InstallPaths& paths,
                                       const std::function<platform::NamedMutex(const std::string&)>& create,
                                       bool on_windows) {
  if (SINGLE_INSTANCE_MUTEX != nullptr) return true;
  if (!on_windows) return true;
  try {
    platform::NamedMutex mutex = create(SINGLE_INSTANCE_MUTEX_NAME);
    if (mutex.handle == nullptr || mutex.result == platform::MutexResult::unavailable) {
      // (The system's own failure comes as an IoError with its code.)
      log(paths, "Single instance lock skipped: no mutex handle");
      return true;
    }
    if (mutex.result == platform::MutexResult::already_exists) {
      // The handle obtained here is neither stored nor closed: the process ends soon.
      notify_user(paths, SINGLE_INSTANCE_NOTICE_TITLE, SINGLE_INSTANCE_NOTICE_MESSAGE);
      return false;
    }
    SINGLE_INSTANCE_MUTEX = mutex.handle;
    return true;
  } catch (const std::exception& e) {
    log(paths, std::string("Single instance lock skipped: ") + e.what());
    return true;
  } catch (...) {
    log(paths, "Single instance lock skipped: unknown error");
    return true;
  }
}

bool acquire_single_instance_lock(const InstallPaths& paths) {
  return acquire_single_instance_lock_with(paths, platform::create_named_mutex, platform::is_windows());
}

void forget_single_instance_lock_for_testing() { SINGLE_INSTANCE_MUTEX = nullptr; }

}  // namespace brellium
