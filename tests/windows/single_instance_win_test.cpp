// The single-instance rule with the real named mutex: wine runs every process of a test run in
// one session, so a copy of this program started by a test is a second launcher.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <gtest/gtest.h>

#include "launcher/app/single_instance.h"
#include "launcher/base/errors.h"
#include "launcher/base/install_paths.h"
#include "launcher/base/log.h"
#include "launcher/base/platform.h"
#include "tests/support/temp_dir.h"
#include "tests/windows/self_process.h"

namespace brellium {
namespace {

using windows_testing::run_self_role;

bool headless() { return platform::getenv_utf8("DISPLAY").empty(); }

TEST(SingleInstanceWin, MutexReportsAlreadyExistsToASecondHolderInTheSession) {
  auto first = platform::create_named_mutex("Local\\QRVX_BrelliumCalc_Probe");
  ASSERT_EQ(first.result, platform::MutexResult::created);
  ASSERT_NE(first.handle, nullptr);
  auto second = platform::create_named_mutex("Local\\QRVX_BrelliumCalc_Probe");
  EXPECT_EQ(second.result, platform::MutexResult::already_exists);
  EXPECT_NE(second.handle, nullptr);
  CloseHandle(static_cast<HANDLE>(second.handle));
  CloseHandle(static_cast<HANDLE>(first.handle));
  // With every handle closed the mutex is gone: the next creator owns a fresh one.
  auto third = platform::create_named_mutex("Local\\QRVX_BrelliumCalc_Probe");
  EXPECT_EQ(third.result, platform::MutexResult::created);
  CloseHandle(static_cast<HANDLE>(third.handle));
}

// A name another kind of object holds: the system creates no mutex, and the rule logs why and
// lets the launcher run.
TEST(SingleInstanceWin, AMutexTheSystemCannotCreateIsLoggedAndTheLauncherRuns) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, L"Local\\QRVX_BrelliumCalc_Taken");
  ASSERT_NE(event, nullptr);
  try {
    platform::create_named_mutex("Local\\QRVX_BrelliumCalc_Taken");
    ADD_FAILURE() << "a mutex was created";
  } catch (const IoError& e) {
    EXPECT_EQ(std::string(e.what()), "CreateMutexW failed with Windows error 6");
  }
  testing::TempDir root;
  const InstallPaths paths = install_paths_at(root.path());
  forget_single_instance_lock_for_testing();
  EXPECT_TRUE(acquire_single_instance_lock_with(
      paths, [](const std::string&) { return platform::create_named_mutex("Local\\QRVX_BrelliumCalc_Taken"); }, true));
  forget_single_instance_lock_for_testing();
  CloseHandle(event);
  const std::string logged = testing::slurp(paths.log_file);
  EXPECT_NE(logged.find(to_platform_text("] Single instance lock skipped: CreateMutexW failed with Windows error 6\n")),
            std::string::npos)
      << logged;
}

// The process running the tests keeps the lock afterwards: this test stays the only one that
// starts a whole launcher.
TEST(SingleInstanceWin, SecondLauncherShowsTheNoticeAndEndsWithThree) {
  if (!headless()) GTEST_SKIP() << "a display is present: the notice would wait for a click";
  testing::TempDir root;

  // Nobody holds the lock: a launcher started now runs its whole course, and its lock dies
  // with it.
  auto alone = run_self_role("launcher", {root.path().string()});
  ASSERT_FALSE(alone.timed_out);
  EXPECT_EQ(alone.exit_status, 0) << alone.output;
  EXPECT_EQ(alone.output, "preflight pass ran\r\napplication ran\r\nupdate pass ran\r\n");

  // This process becomes the running launcher; taking the lock again is a no-op.
  forget_single_instance_lock_for_testing();
  const InstallPaths paths = install_paths_at(root.path());
  ASSERT_TRUE(acquire_single_instance_lock(paths));
  ASSERT_TRUE(acquire_single_instance_lock(paths));

  // A second start ends with 3 after its notice, before any pass; check-only mode too.
  for (const char* check_only : {"", "1"}) {
    SCOPED_TRACE(std::string("check-only: ") + check_only);
    auto second = run_self_role("launcher", {root.path().string()}, {{"BRELLIUM_LAUNCHER_CHECK_ONLY", check_only}});
    ASSERT_FALSE(second.timed_out);
    EXPECT_EQ(second.exit_status, 3) << second.output;
    EXPECT_EQ(second.output.find(std::string(SINGLE_INSTANCE_NOTICE_TITLE) + "\r\n"), 0u) << second.output;
    EXPECT_NE(second.output.find("brellium_launcher.exe"), std::string::npos) << second.output;
    EXPECT_EQ(second.output.find("pass ran"), std::string::npos) << second.output;
  }
  // The refused start logged its notice in the shared log.
  std::string logged = testing::slurp(root.path() / ".launcher" / "launcher.log");
  EXPECT_NE(logged.find(std::string(SINGLE_INSTANCE_NOTICE_TITLE) + ": "), std::string::npos) << logged;
}

}  // namespace
}  // namespace brellium
