#include "launcher/base/child_process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>
#include <vector>

#include "launcher/base/errors.h"
#include "tests/support/temp_dir.h"

namespace brellium {
namespace {

using testing::TempDir;
using testing::write_file;

TEST(ChildProcess, CapturesBothStreamsAndExitStatusWithArgumentsPassedVerbatim) {
  // Arguments with spaces, quotes and shell syntax arrive unchanged: there is no shell.
  ChildResult r = run_child_process("/bin/sh", {"-c", "printf '%s|' \"$@\"; printf 'err' >&2; exit 7", "sh", "a b",
                                                "'q'", "$HOME", "-K/etc/passwd", ""});
  EXPECT_EQ(r.stdout_text, "a b|'q'|$HOME|-K/etc/passwd||");
  EXPECT_EQ(r.stderr_text, "err");
  EXPECT_EQ(r.exit_status, 7);

  // More output than a pipe holds, on both streams at once, is drained without a deadlock.
  r = run_child_process("/bin/sh", {"-c", "head -c 300000 /dev/zero; head -c 200000 /dev/zero >&2"});
  EXPECT_EQ(r.stdout_text.size(), 300000u);
  EXPECT_EQ(r.stderr_text.size(), 200000u);
  EXPECT_EQ(r.exit_status, 0);

  r = run_child_process("/bin/sh", {"-c", "read line; kill -9 $$"});  // no standard input: read ends
  EXPECT_EQ(r.exit_status, -9);
}

TEST(ChildProcess, ProgramThatCannotStartIsAnIoError) {
  TempDir dir;
  write_file(dir.path() / "no_interpreter", "#!/nonexistent/interpreter\n");
  ::chmod((dir.path() / "no_interpreter").c_str(), 0755);
  write_file(dir.path() / "not_executable", "#!/bin/sh\n");
  for (const auto& p : {dir.path() / "no_interpreter", dir.path() / "not_executable", dir.path() / "missing"}) {
    EXPECT_THROW(run_child_process(p, {}), IoError) << p;
  }
}

// Many threads at once: each child's output reaches its own caller only, and no child keeps
// another call's pipe open (which would make that call wait for the slow child).
TEST(ChildProcess, ConcurrentCallsDoNotShareOrHoldPipes) {
  std::vector<std::thread> threads;
  std::vector<ChildResult> results(12);
  auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 12; ++i) {
    threads.emplace_back([i, &results] {
      // The slow child starts while the others' pipes are open.
      if (i == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::string script = i == 0 ? "sleep 2; echo slow" : "sleep 0.4; echo " + std::to_string(i);
      results[i] = run_child_process("/bin/sh", {"-c", script});
    });
  }
  for (int i = 1; i < 12; ++i) threads[i].join();
  auto fast_done = std::chrono::steady_clock::now() - started;
  threads[0].join();
  EXPECT_LT(fast_done, std::chrono::milliseconds(1500));
  EXPECT_EQ(results[0].stdout_text, "slow\n");
  for (int i = 1; i < 12; ++i) EXPECT_EQ(results[i].stdout_text, std::to_string(i) + "\n");
}

}  // namespace
}  // namespace brellium
