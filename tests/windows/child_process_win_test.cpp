// Starting child processes on Windows: the arguments must survive the one command-line string
// Windows passes, whatever they contain.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "launcher/base/child_process.h"
#include "launcher/base/platform.h"
#include "tests/support/temp_dir.h"
#include "tests/windows/self_process.h"

namespace brellium {
namespace {

const std::vector<std::string> kTrickyArguments = {
    "plain", "two words", "", "quote\"inside", "trailing\\", "C:\\dir with space\\", "a\\\\\"b", "资料 说明"};

// What the "echo-args" role prints: one "[argument]" line each.
std::string echo_lines(const std::string& line_end) {
  std::string out;
  for (const auto& a : kTrickyArguments) out += "[" + a + "]" + line_end;
  return out;
}

TEST(ChildProcessWin, CapturedChildGetsEveryArgumentUnchanged) {
  std::vector<std::string> arguments = {"--role", "echo-args"};
  arguments.insert(arguments.end(), kTrickyArguments.begin(), kTrickyArguments.end());
  ChildResult result = run_child_process(windows_testing::self_path(), arguments);
  EXPECT_EQ(result.exit_status, 7);
  EXPECT_EQ(result.stdout_text, echo_lines("\r\n"));  // standard output in text mode
  EXPECT_EQ(result.stderr_text.rfind("cwd=", 0), 0u) << result.stderr_text;
}

TEST(ChildProcessWin, WaitedChildRunsInTheGivenDirectoryWithItsArguments) {
  // The child inherits this process's standard handles, so it also writes what it got to a file
  // in its working directory.
  testing::TempDir dir;
  std::filesystem::path cwd = dir.path() / std::filesystem::path(u8"工作 目录");
  std::filesystem::create_directories(cwd);
  std::vector<std::string> arguments = {"--role", "echo-args"};
  arguments.insert(arguments.end(), kTrickyArguments.begin(), kTrickyArguments.end());
  SetEnvironmentVariableW(L"BRELLIUM_TEST_ECHO_FILE", L"echo.txt");
  int status = run_child_and_wait(windows_testing::self_path(), arguments, cwd);
  SetEnvironmentVariableW(L"BRELLIUM_TEST_ECHO_FILE", nullptr);
  EXPECT_EQ(status, 7);
  EXPECT_EQ(testing::slurp(cwd / "echo.txt"), echo_lines("\n"));
  EXPECT_THROW(run_child_and_wait(dir.path() / "missing.exe", {}, cwd), std::exception);
}

}  // namespace
}  // namespace brellium
