/*
 * Runs a table of command lines through worker_start and compares each result with the sys.argv
 * expected of the worker, or with nothing for an ordinary start. For a recognised start it then
 * checks the code too, by a rule that depends on the form of the command line.
 */
#include "launcher/app/worker_start.h"

#include <gtest/gtest.h>

namespace brellium {
namespace {

using Args = std::vector<std::string>;

// The command lines multiprocessing gives a frozen program's workers and helpers, and starts
// that only look like them.
TEST(WorkerStartTest, RecognisesOnlyMultiprocessingsCommandLines) {
  const std::string tracker = "from multiprocessing.resource_tracker import main;main(5)";
  const std::string spawn = "from multiprocessing.spawn import spawn_main; spawn_main(tracker_fd=5, pipe_handle=7)";
  // In the longest row the options step over indexes 1 to 6, "-X" taking "utf8" with it, so "-c"
  // is found at 7, the code at 8 and the only kept argument at 9.
  const struct {
    Args command_line;
    std::optional<Args> argv;  // nothing: an ordinary start
  } cases[] = {
      {{"exe", "--multiprocessing-fork", "parent_pid=12", "pipe_handle=640"},
       Args{"exe", "--multiprocessing-fork", "parent_pid=12", "pipe_handle=640"}},
      {{"exe", "--multiprocessing-fork"}, Args{"exe", "--multiprocessing-fork"}},
      {{"exe", "-I", "-c", tracker}, Args{"-c"}},
      {{"exe", "-B", "-OO", "-Wdefault", "-X", "utf8", "-I", "-c", spawn, "--multiprocessing-fork"},
       Args{"-c", "--multiprocessing-fork"}},
      {{"exe", "-c", tracker, "a", "b"}, Args{"-c", "a", "b"}},
      {{"exe"}, std::nullopt},
      {{"exe", "--flag", "中文参数"}, std::nullopt},
      {{"exe", "file.txt", "--multiprocessing-fork"}, std::nullopt},
      {{"exe", "-c", "import os"}, std::nullopt},
      {{"exe", "-c"}, std::nullopt},
      {{"exe", "--long", "-c", tracker}, std::nullopt},
      {{"exe", "-I", "script.py", "-c", tracker}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.command_line) shown += a + " ";
    SCOPED_TRACE(shown);
    std::optional<WorkerStart> start = worker_start(c.command_line);
    // A mismatch ends the whole test, later rows included, because the lines below dereference
    // both optionals.
    ASSERT_EQ(start.has_value(), c.argv.has_value());
    if (!start) continue;
    EXPECT_EQ(start->argv, *c.argv);
    // Index 1 exists here: a command line of one element gives no worker and has already been
    // skipped.
    if (c.command_line[1] == "--multiprocessing-fork") {
      EXPECT_NE(start->code.find("freeze_support()"), std::string::npos) << start->code;
    } else {
      EXPECT_EQ(start->code.rfind("from multiprocessing.", 0), 0u) << start->code;
    }
  }
}

}  // namespace
}  // namespace brellium
