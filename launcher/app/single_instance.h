// One launcher per logged-on session (Windows): a named mutex whose existence is the lock.
#pragma once

#include <functional>
#include <string>

#include "launcher/base/install_paths.h"
#include "launcher/base/platform.h"

namespace brellium {

inline constexpr const char* SINGLE_INSTANCE_MUTEX_NAME = "Local\\QRVX_BrelliumCalc_Launcher";
inline constexpr const char* SINGLE_INSTANCE_NOTICE_TITLE = "澈岚计算软件正在启动";
inline constexpr const char* SINGLE_INSTANCE_NOTICE_MESSAGE =
    "检测到软件已经在启动或更新中，请等待当前窗口完成。\n\n"
    "如果长时间没有反应，请先在任务管理器结束 brellium_launcher.exe 后再重新打开。";

// True when this process may go on, false when another launcher already runs in the session
// (after the user has dismissed the notice). Any failure of the lock mechanism, a mutex the system
// cannot create among them, is logged as "Single instance lock skipped: ..." and lets the launcher
// run. Always true on systems other than Windows. Its notice and log lines go to paths.log_file.
bool acquire_single_instance_lock(const InstallPaths& paths);

// The lock rule with the mutex creation and the system check supplied by the caller, so the
// Windows rule can be exercised anywhere. acquire_single_instance_lock(paths) is this with
// platform::create_named_mutex and platform::is_windows().
bool acquire_single_instance_lock_with(const InstallPaths& paths,
                                       const std::function<platform::NamedMutex(const std::string&)>& create,
                                       bool on_windows);

// Forgets the stored handle (without closing it), so a test can take the lock afresh.
void forget_single_instance_lock_for_testing();

}  // namespace brellium
