/*
 * Exercises the single-instance rule on any system by passing in a fake mutex creator and the
 * Windows flag. The fake records each name it is asked for, so the length of names_ tells whether
 * a call reached the system or was answered from the stored handle. That handle is global to the
 * process, so the fixture clears it around each test.
 */
#include "launcher/app/single_instance.h"

#include <gtest/gtest.h>

#include <vector>

#include "launcher/base/errors.h"
#include "launcher/base/install_paths.h"
#include "launcher/base/log.h"
#include "tests/support/temp_dir.h"

namespace brellium {
namespace {

using platform::MutexResult;
using platform::NamedMutex;
using testing::slurp;
using testing::TempDir;

class SingleInstanceTest : public ::testing::Test {
 protected:
  // Without this, a handle stored by an earlier test would make the next call return true before
  // it reaches the fake creator.
  void SetUp() override { forget_single_instance_lock_for_testing(); }
  void TearDown() override { forget_single_instance_lock_for_testing(); }

  // A stand-in for the system call that records the names it was asked for.
  std::function<NamedMutex(const std::string&)> mutex_that(NamedMutex result) {
    // Captures the fixture by pointer and the result by value, so the function may be called
    // repeatedly but must not outlive the test.
    return [this, result](const std::string& name) {
      names_.push_back(name);
      return result;
    };
  }
  std::string log_text() const { return slurp(paths_.log_file); }

  TempDir root_;
  InstallPaths paths_ = install_paths_at(root_.path());
  std::vector<std::string> names_;
  // Only its address matters: it serves as a non-null mutex handle and is never read.
  int handle_ = 0;
};

TEST_F(SingleInstanceTest, FirstLauncherHoldsTheLockForTheRestOfTheProcess) {
  EXPECT_TRUE(acquire_single_instance_lock_with(paths_, mutex_that({MutexResult::created, &handle_}), true));
  EXPECT_EQ(names_, std::vector<std::string>{"Local\\QRVX_BrelliumCalc_Launcher"});
  // Held: later calls do not ask the system again, even if it would now refuse.
  EXPECT_TRUE(acquire_single_instance_lock_with(paths_, mutex_that({MutexResult::already_exists, &handle_}), true));
  EXPECT_EQ(names_.size(), 1u);
  EXPECT_EQ(log_text(), "");
}

TEST_F(SingleInstanceTest, SecondLauncherShowsTheNoticeAndMayNotGoOn) {
  ::testing::internal::CaptureStdout();
  bool may_go_on = acquire_single_instance_lock_with(paths_, mutex_that({MutexResult::already_exists, &handle_}), true);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(may_go_on);
  const std::string title = "澈岚计算软件正在启动";
  const std::string message =
      "检测到软件已经在启动或更新中，请等待当前窗口完成。\n\n"
      "如果长时间没有反应，请先在任务管理器结束 brellium_launcher.exe 后再重新打开。";
  // The notice is expected on standard output as the title, a newline, the message and a final
  // newline.
  EXPECT_EQ(out, title + "\n" + message + "\n");
  EXPECT_NE(log_text().find(to_platform_text("] " + title + ": " + message + "\n")), std::string::npos) << log_text();
  // The refused handle is not kept: asking again goes to the system again.
  EXPECT_TRUE(acquire_single_instance_lock_with(paths_, mutex_that({MutexResult::created, &handle_}), true));
  EXPECT_EQ(names_.size(), 2u);
}

TEST_F(SingleInstanceTest, FailuresOfTheLockMechanismLetTheLauncherRun) {
  // No handle from the system: go on without the lock, say so, and try again next time.
  EXPECT_TRUE(acquire_single_instance_lock_with(paths_, mutex_that({MutexResult::unavailable, nullptr}), true));
  EXPECT_TRUE(acquire_single_instance_lock_with(paths_, mutex_that({MutexResult::unavailable, nullptr}), true));
  // Two requests for two calls: a failed attempt stores no handle, so the next call does not take
  // the early return.
  EXPECT_EQ(names_.size(), 2u);
  const std::string line = to_platform_text("] Single instance lock skipped: no mutex handle\n");
  const std::string log = log_text();
  EXPECT_NE(log.find(line), std::string::npos) << log;
  // The second search starts one character past the first match, so it succeeds only if the line
  // was logged twice.
  EXPECT_NE(log.find(line, log.find(line) + 1), std::string::npos) << log;

  // Covers the other failure path, where creation throws instead of returning an empty handle; the
  // exception's text becomes the logged reason.
  auto throwing = [](const std::string&) -> NamedMutex { throw IoError("CreateMutexW failed with Windows error 5"); };
  EXPECT_TRUE(acquire_single_instance_lock_with(paths_, throwing, true));
  EXPECT_NE(
      log_text().find(to_platform_text("] Single instance lock skipped: CreateMutexW failed with Windows error 5\n")),
      std::string::npos)
      << log_text();
}

TEST_F(SingleInstanceTest, NoRuleOutsideWindows) {
  // On Windows already_exists would refuse the launcher. With the flag false the result is true
  // and the creator is not called, as the empty names_ confirms.
  EXPECT_TRUE(acquire_single_instance_lock_with(paths_, mutex_that({MutexResult::already_exists, &handle_}), false));
  EXPECT_TRUE(names_.empty());
  // The real entry point is tried only off Windows, where it creates no mutex.
  if (!platform::is_windows()) {
    EXPECT_TRUE(acquire_single_instance_lock(paths_));
    EXPECT_TRUE(acquire_single_instance_lock(paths_));  // two launchers may run side by side
  }
}

}  // namespace
}  // namespace brellium
