// Several launchers started on one install root within a second, as happens on systems without
// the single-instance rule: one of them installs the update, the others wait for it and find the
// client current. Every root ends whole with the new client, every launcher starts it, and the
// package is installed once. Run with the launcher's own client and with the curl tool.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/fault_matrix/fault_matrix_support.h"

namespace brellium::fault_matrix {
namespace {

namespace fs = std::filesystem;
using brellium::testing::FixtureServer;
using brellium::testing::TempDir;
using Clock = std::chrono::steady_clock;

// Waits (bounded) for a spawned launcher; its exit status, or -1 after killing it at the limit.
int wait_bounded(pid_t pid, Clock::time_point deadline) {
  int status = 0;
  while (Clock::now() < deadline) {
    // With WNOHANG, waitpid returns 0 while the launcher still runs, so only a reaped child leaves
    // the loop here. Death by a signal becomes 128 plus its number, as shells report it: SIGSEGV
    // (11) gives 139.
    if (::waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  // A normal exit status lies in 0 to 255, so -1 marks a timeout unambiguously and fails the
  // caller's check for 0.
  return -1;
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

struct GroupMode {
  const char* name;
  bool curl;
  int launchers;  // started on one root within `spread_ms`
  // Fresh roots to try, before run_count scales the number.
  int default_groups;
};

// GoogleTest finds this by argument-dependent lookup and prints the mode's name instead of the
// struct's raw bytes.
void PrintTo(const GroupMode& m, std::ostream* os) { *os << m.name; }

class ConcurrentLaunchers : public ::testing::TestWithParam<GroupMode> {};

TEST_P(ConcurrentLaunchers, OneInstallsTheOthersWaitAndEveryRootEndsWhole) {
  const GroupMode mode = GetParam();
  if (mode.curl && !fs::exists("/usr/bin/curl")) GTEST_SKIP() << "no curl tool";
  TempDir tmp;
  TempDir outputs;
  FixtureServer server;
  const fs::path tools = outputs.path() / "tools";
  fs::create_directories(tools);
  // This directory becomes the launchers' whole PATH, so they find a curl tool there only in the
  // curl modes.
  fs::create_symlink(kPython, tools / "python3");
  if (mode.curl) fs::create_symlink("/usr/bin/curl", tools / "curl");

  const fs::path seed = outputs.path() / "seed";
  make_client(seed, kOldVersion, server.url());
  ClientShape shape;
  shape.data_files = 24;
  shape.data_file_size = 512 * 1024;  // 12 MiB: a ranged download, unpacking and copying take a while
  make_client(outputs.path() / "new", kNewVersion, server.url(), shape);
  Package p = make_package(outputs.path() / "new", outputs.path() / "out");
  server.serve_bytes("/files/c.zip", p.zip_bytes);
  server.serve_json("/api/app/version", version_response(kNewVersion, "files/c.zip", p.sha256));

  const fs::path root = tmp.path() / "app" / "BrelliumCalc";
  // Each mode gets its own fixed seed, so its start delays repeat from run to run: fours_curl uses
  // 9000 + 100 + 4 = 9104.
  std::mt19937 rng(9000 + (mode.curl ? 100 : 0) + mode.launchers);
  Tally tally;
  int installs_max = 0, waited = 0, found_current = 0;
  double longest_wait = 0;
  const int groups = run_count(mode.default_groups);
  for (int group = 0; group < groups; ++group) {
    SCOPED_TRACE("group " + std::to_string(group));
    fs::remove_all(tmp.path() / "app");
    fs::create_directories(root);
    fs::copy(seed, root, fs::copy_options::recursive);
    fs::copy_file(fs::path(BRELLIUM_BIN_DIR) / "brellium_launcher", root / "brellium_launcher");
    // Built once the root is filled and before any launcher starts, because the constructor adds
    // the user files and takes the baseline listing. The captured outputs go to a separate
    // temporary directory, so they don't show up as new files.
    NothingLost guard(tmp.path(), root);

    std::vector<pid_t> pids;
    std::vector<Clock::time_point> started;
    for (int i = 0; i < mode.launchers; ++i) {
      // The gaps together stay below one second: four launchers have three gaps of 0 to 333 ms, a
      // pair has one of 0 to 999 ms. The division needs at least two launchers, which i > 0
      // ensures.
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 1000 / (mode.launchers - 1)));
      started.push_back(Clock::now());
      pids.push_back(spawn_launcher(root / "brellium_launcher", tmp.path(),
                                    outputs.path() / ("out" + std::to_string(i) + ".txt"), {"PATH=" + tools.string()}));
      // A failed spawn gives -1, which must not reach wait_bounded: waitpid would take it as any
      // child.
      ASSERT_GT(pids.back(), 0);
    }
    // One deadline covers the whole group, not 120 seconds for each launcher.
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    bool all_working = true;
    for (int i = 0; i < mode.launchers; ++i) {
      const int status = wait_bounded(pids[i], deadline);
      // Launchers are reaped in start order, so one that ended early is timed until its turn
      // comes. That can't raise the maximum, since the earlier launcher being waited for started
      // no later and has already been counted.
      longest_wait = std::max(longest_wait, std::chrono::duration<double>(Clock::now() - started[i]).count());
      const std::string out = slurp(outputs.path() / ("out" + std::to_string(i) + ".txt"));
      const bool working =
          status == 0 && started_client(out) == kNewVersion && out.find("client consistent") != std::string::npos;
      EXPECT_TRUE(working) << "launcher " << i << " exit " << status << "\n" << out;
      all_working = all_working && working;
    }
    const RootCheck check = check_root(root);
    // A root counts as updated only if every launcher also ran the new client; one failed launcher
    // makes it inconsistent in the tally.
    tally.add(all_working ? check.state : RootState::inconsistent);
    EXPECT_EQ(check.state, RootState::new_client) << check.detail;
    const std::string log = slurp(root / ".launcher" / "launcher.log");
    // The launchers of a group share this root's log, so the counts below cover all of them
    // together.
    const int installs = static_cast<int>(count_of(log, "] Updated to "));
    installs_max = std::max(installs_max, installs);
    EXPECT_EQ(installs, 1) << log;
    EXPECT_EQ(count_of(log, "] Downloading "), 1u) << log;
    // Only reported, not asserted: how many launchers have to wait depends on timing.
    waited += static_cast<int>(count_of(log, "] Waiting for another launcher to finish updating this client"));
    found_current += static_cast<int>(count_of(log, "] Another launcher has updated this client meanwhile"));
    if (!guard.expect_nothing_lost(mode.name)) ++tally.lost;
  }
  std::printf(
      "[fault matrix] concurrent launchers (%s): %s; installations per root at most %d; "
      "launchers that waited for another one's update %d, that then found the client current %d; "
      "longest time from a launcher's start to its end %.2f s\n",
      mode.name, tally.text().c_str(), installs_max, waited, found_current, longest_wait);
  report(std::string("concurrent_") + mode.name, tally);
}

// The last number is the default count of roots: ten for pairs (20 launchers), three for fours (12
// launchers).
INSTANTIATE_TEST_SUITE_P(Launchers, ConcurrentLaunchers,
                         ::testing::Values(GroupMode{"pairs_builtin", false, 2, 10},
                                           GroupMode{"pairs_curl", true, 2, 10},
                                           GroupMode{"fours_builtin", false, 4, 3},
                                           GroupMode{"fours_curl", true, 4, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brellium::fault_matrix
