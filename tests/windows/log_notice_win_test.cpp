// The log and the notice on Windows: CR LF line ends in the log, and the notice falling back to
// standard output when no message box can be shown (wine without a display).
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <gtest/gtest.h>

#include <regex>

#include "launcher/app/single_instance.h"
#include "launcher/base/install_paths.h"
#include "launcher/base/log.h"
#include "launcher/base/platform.h"
#include "tests/support/temp_dir.h"
#include "tests/windows/self_process.h"

namespace brellium {
namespace {

TEST(LogWin, EveryLineFeedIsWrittenAsCarriageReturnLineFeed) {
  testing::TempDir root;
  const InstallPaths paths = install_paths_at(root.path());
  log_lines(paths, "first line\nsecond line");  // the launcher's own multi-line text
  log(paths, "next entry");
  std::string bytes = testing::slurp(root.path() / ".launcher" / "launcher.log");
  std::regex entry(
      "\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\] first line\r\nsecond line\r\n"
      "\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\] next entry\r\n");
  EXPECT_TRUE(std::regex_match(bytes, entry)) << bytes;
}

TEST(LogWin, RecreatesTheStateDirectoryAndKeepsChineseAsUtf8) {
  testing::TempDir root;
  const InstallPaths paths = install_paths_at(root.path() / "资料");
  log(paths, "更新");
  std::filesystem::remove_all(paths.state_dir);
  log(paths, "下载");
  std::string bytes = testing::slurp(paths.log_file);
  EXPECT_NE(bytes.find("] 下载\r\n"), std::string::npos) << bytes;
  EXPECT_EQ(bytes.find("更新"), std::string::npos);
}

// A symbolic link at the state directory or at the log is followed: the entry lands at its target,
// after what was there.
TEST(LogWin, LinksAtTheStateDirectoryAndTheLogAreFollowed) {
  for (const bool directory : {true, false}) {
    SCOPED_TRACE(directory ? "state directory" : "log file");
    testing::TempDir root;
    const InstallPaths paths = install_paths_at(root.path() / "root");
    const std::filesystem::path outside = root.path() / "outside";
    std::filesystem::create_directories(paths.state_dir);
    if (directory) {
      std::filesystem::remove(paths.state_dir);
      std::filesystem::create_directories(outside);
    }
    testing::write_file(directory ? outside / "launcher.log" : outside, "earlier entries\r\n");
    const std::filesystem::path link = directory ? paths.state_dir : paths.log_file;
    if (!CreateSymbolicLinkW(
            link.c_str(), outside.c_str(),
            (directory ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) ||
        GetFileAttributesW(link.c_str()) == INVALID_FILE_ATTRIBUTES) {
      // Without developer mode or privilege; wine 8 reports success and makes nothing.
      GTEST_SKIP() << "symbolic links cannot be made here";
    }
    ASSERT_TRUE(platform::is_link(link));
    log(paths, "entry");
    EXPECT_TRUE(platform::is_link(link));
    const std::string text = testing::slurp(directory ? outside / "launcher.log" : outside);
    EXPECT_EQ(text.rfind("earlier entries\r\n", 0), 0u) << text;
    EXPECT_NE(text.find("] entry\r\n"), std::string::npos) << text;
  }
}

TEST(NoticeWin, FallsBackToStandardOutputWithoutADisplay) {
  if (!platform::getenv_utf8("DISPLAY").empty()) GTEST_SKIP() << "a display is present";
  testing::TempDir root;
  auto outcome = windows_testing::run_self_role("notify", {root.path().string()});
  ASSERT_FALSE(outcome.timed_out) << "the notice blocked: a box was shown after all";
  EXPECT_EQ(outcome.exit_status, 0);
  // Standard output is in text mode: the line feeds arrive as CR LF.
  EXPECT_EQ(outcome.output,
            to_platform_text(std::string(SINGLE_INSTANCE_NOTICE_TITLE) + "\n" + SINGLE_INSTANCE_NOTICE_MESSAGE + "\n"));
  std::string logged = testing::slurp(root.path() / ".launcher" / "launcher.log");
  EXPECT_NE(logged.find("] 澈岚计算软件正在启动: 检测到软件已经在启动或更新中，请等待当前窗口完成。\r\n\r\n如果"),
            std::string::npos)
      << logged;
}

}  // namespace
}  // namespace brellium
