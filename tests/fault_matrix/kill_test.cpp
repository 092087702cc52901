// The launcher killed (SIGKILL) at a random point of the download, the unpacking or the
// installation, then started normally. Counted: what the kill left in the install root (old
// client, new client, or a half-replaced one) and whether the next start ends with a working,
// consistent client. A half-done installation is possible by design when the process dies while
// replacing items; the counts measure how often, and whether the next start repairs it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <thread>
#include <tuple>

#include "launcher/base/errors.h"
#include "launcher/base/install_paths.h"
#include "launcher/base/platform.h"
#include "launcher/install/client_entries.h"
#include "launcher/install/install_journal.h"
#include "launcher/install/install_package.h"
#include "launcher/passes/new_launcher_record.h"
#include "tests/fault_matrix/fault_matrix_support.h"
#include "tests/support/test_env.h"

namespace brellium::fault_matrix {
namespace {

namespace fs = std::filesystem;

using brellium::testing::FixtureServer;
using brellium::testing::ServeOptions;
using brellium::testing::TempDir;
using Clock = std::chrono::steady_clock;

// The moments the launcher's progress shows from outside.
struct Markers {
  fs::path root;
  bool download_started() const {
    return slurp(root / ".launcher" / "launcher.log").find("Downloading ") != std::string::npos;
  }
  bool package_complete() const {
    return fs::exists(root / ".launcher" / "downloads" / ("brellium_client_" + kNewVersion + ".zip"));
  }
  bool installation_started() const { return fs::exists(root / ".launcher" / "backups"); }
  bool installation_done() const {
    return slurp(root / ".launcher" / "launcher.log").find("Updated to ") != std::string::npos;
  }
};

enum Phase { download = 0, extraction = 1, installation = 2 };
const char* phase_name(int p) { return p == 0 ? "download" : p == 1 ? "extraction" : "installation"; }

// Polls (every half millisecond, bounded by `limit`) until `ready` is true or the process ended.
template <typename Ready>
bool wait_for(pid_t pid, Ready ready, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (ready()) return true;
    int status;
    if (::waitpid(pid, &status, WNOHANG) == pid) return false;  // reaped: it ended by itself
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return false;
}

struct PhaseTally {
  int runs = 0, missed = 0;  // missed: the launcher got past the phase before the kill
  int old_after_kill = 0, new_after_kill = 0, inconsistent_after_kill = 0;
  int next_start_working = 0, orphans = 0;
  Tally after_next_start;
  std::string inconsistencies;
};

// Kills at random points of each phase (`runs_per_phase` runs each) with a new client of `shape`.
void run_kill_matrix(const char* label, const ClientShape& shape, std::array<int, 3> runs_per_phase) {
  TempDir tmp;
  TempDir outputs;  // the launcher's captured output, outside the watched tree
  FixtureServer server;
  const fs::path seed = outputs.path() / "seed";
  make_client(seed, kOldVersion, server.url());
  make_client(outputs.path() / "new", kNewVersion, server.url(), shape);
  Package p = make_package(outputs.path() / "new", outputs.path() / "out");
  ServeOptions slow;
  slow.bytes_per_second = 3 * 1024 * 1024;  // per connection: the download takes a few tenths of a second
  server.serve_bytes("/files/c.zip", p.zip_bytes, slow);
  server.serve_json("/api/app/version", version_response(kNewVersion, "files/c.zip", p.sha256));

  const fs::path root = tmp.path() / "app" / "BrelliumCalc";
  auto fresh_root = [&] {
    fs::remove_all(tmp.path() / "app");
    fs::create_directories(root);
    fs::copy(seed, root, fs::copy_options::recursive);
    fs::copy_file(fs::path(BRELLIUM_BIN_DIR) / "brellium_launcher", root / "brellium_launcher");
  };
  const Markers m{root};

  // Calibration: how long each phase lasts here, from one run left alone.
  fresh_root();
  std::array<double, 3> length{};
  {
    const pid_t pid = spawn_launcher(root / "brellium_launcher", tmp.path(), outputs.path() / "calibration.txt");
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(wait_for(
        pid, [&] { return m.download_started(); }, std::chrono::seconds(30)));
    auto t0 = Clock::now();
    ASSERT_TRUE(wait_for(
        pid, [&] { return m.package_complete(); }, std::chrono::seconds(60)));
    auto t1 = Clock::now();
    ASSERT_TRUE(wait_for(
        pid, [&] { return m.installation_started(); }, std::chrono::seconds(60)));
    auto t2 = Clock::now();
    ASSERT_TRUE(wait_for(
        pid, [&] { return m.installation_done(); }, std::chrono::seconds(60)));
    auto t3 = Clock::now();
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_EQ(check_root(root).state, RootState::new_client) << slurp(outputs.path() / "calibration.txt");
    length = {std::chrono::duration<double>(t1 - t0).count(), std::chrono::duration<double>(t2 - t1).count(),
              std::chrono::duration<double>(t3 - t2).count()};
    std::printf(
        "[fault matrix] killed launcher (%s): phases last download %.3f s, extraction %.3f s, installation %.3f s\n",
        label, length[0], length[1], length[2]);
  }

  // Each run aims at one phase; it is counted under the phase the launcher was in when killed.
  std::array<PhaseTally, 3> tallies;
  std::mt19937 rng(7000);
  for (int phase = 0; phase < 3; ++phase) {
    for (int run = 0; run < runs_per_phase[phase]; ++run) {
      SCOPED_TRACE(std::string(phase_name(phase)) + " run " + std::to_string(run));
      fresh_root();
      NothingLost guard(tmp.path(), root);
      const double delay = std::uniform_real_distribution<double>(0, length[phase])(rng);
      const pid_t pid = spawn_launcher(root / "brellium_launcher", tmp.path(), outputs.path() / "killed.txt");
      ASSERT_GT(pid, 0);
      bool reached = phase == download ? wait_for(
                                             pid, [&] { return m.download_started(); }, std::chrono::seconds(30))
                     : phase == extraction
                         ? wait_for(
                               pid, [&] { return m.package_complete(); }, std::chrono::seconds(60))
                         : wait_for(
                               pid, [&] { return m.installation_started(); }, std::chrono::seconds(60));
      if (reached) std::this_thread::sleep_for(std::chrono::duration<double>(delay));
      const int in_phase = m.installation_started() ? installation : m.package_complete() ? extraction : download;
      const bool alive = ::kill(pid, SIGKILL) == 0;
      int status = 0;
      ::waitpid(pid, &status, 0);
      PhaseTally& t = tallies[in_phase];
      ++t.runs;
      if (!reached || !alive || m.installation_done()) ++t.missed;
      // Transfer-tool processes the launcher started live on after it: count them, then end them.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (::kill(-pid, 0) == 0) {
        ++t.orphans;
        ::kill(-pid, SIGKILL);
      }

      const RootCheck killed = check_root(root);
      if (killed.state == RootState::old_client)
        ++t.old_after_kill;
      else if (killed.state == RootState::new_client)
        ++t.new_after_kill;
      else {
        ++t.inconsistent_after_kill;
        t.inconsistencies += "  [" + killed.detail + "]\n";
      }

      ProcessOutcome next =
          run_process({(root / "brellium_launcher").string()},
                      launcher_options({{"BRELLIUM_LAUNCHER_SKIP_POST_RUN_UPDATE", "1"}}, tmp.path()));
      const RootCheck after = check_root(root);
      t.after_next_start.add(after.state);
      const bool working =
          next.exit_status == 0 && next.output.find("client consistent") != std::string::npos &&
          started_client(next.output) == (after.state == RootState::new_client ? kNewVersion : kOldVersion);
      if (working) ++t.next_start_working;
      EXPECT_TRUE(working) << "after a kill in the " << phase_name(in_phase) << ": " << killed.detail << "\n"
                           << next.output << slurp(root / ".launcher" / "launcher.log");
      if (!guard.expect_nothing_lost(phase_name(in_phase))) ++t.after_next_start.lost;
    }
  }
  for (int phase = 0; phase < 3; ++phase) {
    const PhaseTally& t = tallies[phase];
    std::printf(
        "[fault matrix] killed (%s) during %s: runs=%d (past the phase already: %d) after kill: old=%d new=%d "
        "inconsistent=%d; next start working=%d (%s); orphaned transfer processes in %d runs\n%s",
        label, phase_name(phase), t.runs, t.missed, t.old_after_kill, t.new_after_kill, t.inconsistent_after_kill,
        t.next_start_working, t.after_next_start.text().c_str(), t.orphans, t.inconsistencies.c_str());
    ::testing::Test::RecordProperty(std::string("killed_") + label + "_" + phase_name(phase),
                                    "inconsistent_after_kill=" + std::to_string(t.inconsistent_after_kill) +
                                        " next_start_working=" + std::to_string(t.next_start_working));
  }
  std::fflush(stdout);
}

TEST(KilledLauncher, NextStartEndsWithAWorkingClient) {
  ClientShape shape;
  shape.data_files = 32;
  shape.data_file_size = 256 * 1024;  // 8 MiB in 32 files: a ranged download; unpacking and copying take a while
  run_kill_matrix("8 MiB", shape, {run_count(4), run_count(4), run_count(8)});
}

// Large items make the installation last long enough for most kills to land inside the
// replacement; the kills aim at the installation.
TEST(KilledLauncher, NextStartEndsWithAWorkingClientWithLargeItems) {
  ClientShape shape;
  shape.data_files = 6;
  shape.data_file_size = 8 * 1024 * 1024;  // 48 MiB in 6 files
  run_kill_matrix("48 MiB", shape, {run_count(1), run_count(1), run_count(10)});
}

// Every place a kill can split the replacement of the managed items, laid out by hand as the
// installation leaves it: the new items are copied below the state directory first, then each
// previous item is moved aside and the new one moved in, version.json last. Items before the split
// are new, the split item's place is empty with the previous item aside (version.json is never
// missing: its split leaves the previous one in place), the items after it are old. The next start
// repairs every split.
TEST(KilledLauncher, NextStartAfterEverySplitOfTheReplacement) {
  TempDir tmp;
  FixtureServer server;
  const fs::path old_tree = tmp.path() / "old";
  const fs::path new_tree = tmp.path() / "new";
  make_client(old_tree, kOldVersion, server.url());
  make_client(new_tree, kNewVersion, server.url());
  Package p = make_package(new_tree, tmp.path() / "out");
  server.serve_bytes("/files/c.zip", p.zip_bytes);
  server.serve_json("/api/app/version", version_response(kNewVersion, "files/c.zip", p.sha256));

  const std::vector<std::string>& items = stamped_items();  // version.json is the last of them
  for (std::size_t split = 0; split < items.size(); ++split) {
    SCOPED_TRACE("split at: " + items[split]);
    const fs::path root = tmp.path() / ("root" + std::to_string(split));
    const fs::path work = root / ".launcher" / "replacing" / ("1_" + kNewVersion);
    fs::create_directories(work / "old");
    fs::create_directories(work / "new");
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i < split) {
        fs::copy(new_tree / items[i], root / items[i], fs::copy_options::recursive);
        fs::copy(old_tree / items[i], work / "old" / items[i], fs::copy_options::recursive);
      } else if (i == split && items[i] != "version.json") {
        fs::copy(old_tree / items[i], work / "old" / items[i], fs::copy_options::recursive);
        fs::copy(new_tree / items[i], work / "new" / items[i], fs::copy_options::recursive);
      } else {
        fs::copy(old_tree / items[i], root / items[i], fs::copy_options::recursive);
        fs::copy(new_tree / items[i], work / "new" / items[i], fs::copy_options::recursive);
      }
    }
    fs::copy_file(fs::path(BRELLIUM_BIN_DIR) / "brellium_launcher", root / "brellium_launcher");
    NothingLost guard(tmp.path(), root);

    ProcessOutcome next = run_process({(root / "brellium_launcher").string()},
                                      launcher_options({{"BRELLIUM_LAUNCHER_SKIP_POST_RUN_UPDATE", "1"}}, tmp.path()));
    const RootCheck after = check_root(root);
    std::printf("[fault matrix] replacement split at %s: next start exit %d, root %s\n", items[split].c_str(),
                next.exit_status, state_name(after.state));
    EXPECT_EQ(next.exit_status, 0) << next.output;
    EXPECT_EQ(after.state, RootState::new_client) << after.detail;
    EXPECT_NE(next.output.find("client consistent"), std::string::npos) << next.output;
    EXPECT_FALSE(fs::exists(work));
    guard.expect_nothing_lost(items[split]);
  }
}

// The installation killed (SIGKILL) at every rename it makes, in a child process through the
// installation's file hook: the swap of the managed items, and the undo after a persistent failure
// at version.json. Then the real launcher starts with the update server down, up (offering the
// release that was being installed) and offering an older release (the one installed before, as
// when a release is withdrawn). The start completes or undoes the interrupted installation before
// anything else: every next start runs the old client or the new one whole.
TEST(KilledLauncher, AKillAtEveryRenameIsRepairedAtTheNextStartWhateverTheServerDoes) {
  struct Server {
    const char* name;
    bool up;
    std::string offered;
  };
  const std::vector<Server> servers = {
      {"server down", false, ""}, {"server up", true, kNewVersion}, {"older release offered", true, kOldVersion}};
  struct Sweep {
    const char* name;
    bool refuse_version_file;
  };
  const std::vector<Sweep> sweeps = {{"installation", false}, {"undo after a failure at version.json", true}};
  TempDir tmp;
  TempDir outputs;
  FixtureServer server;
  for (const Server& s : servers) {
    // A dead address: nothing listens on port 1 of the loopback.
    const std::string url = s.up ? server.url() : "http://127.0.0.1:1";
    const fs::path old_tree = outputs.path() / "old";
    const fs::path new_tree = outputs.path() / "new";
    fs::remove_all(old_tree);
    fs::remove_all(new_tree);
    make_client(old_tree, kOldVersion, url);
    make_client(new_tree, kNewVersion, url);
    if (s.up) {
      Package p = make_package(s.offered == kNewVersion ? new_tree : old_tree, outputs.path() / ("out-" + s.offered));
      server.serve_bytes("/files/c.zip", p.zip_bytes);
      server.serve_json("/api/app/version", version_response(s.offered, "files/c.zip", p.sha256));
    }
    const fs::path root = tmp.path() / "app" / "BrelliumCalc";
    const InstallPaths paths = install_paths_at(root);
    for (const Sweep& sweep : sweeps) {
      auto hook_for = [&](int kill_at, int* renames) -> testing::TestEnv::Hook {
        return [=, &root](FileOperation operation, const fs::path& first, const fs::path& second) {
          if (operation != FileOperation::rename) return;
          if (sweep.refuse_version_file && first.filename() == "version.json" && second == root / "version.json" &&
              first.parent_path().filename() == "new") {
            throw IoError("version.json refused");
          }
          if (++*renames == kill_at) ::kill(::getpid(), SIGKILL);
        };
      };
      auto fresh_root = [&] {
        fs::remove_all(tmp.path() / "app");
        fs::create_directories(root);
        fs::copy(old_tree, root, fs::copy_options::recursive);
        fs::copy_file(fs::path(BRELLIUM_BIN_DIR) / "brellium_launcher", root / "brellium_launcher");
      };
      // Count the renames of one run left alone.
      fresh_root();
      int total = 0;
      testing::TestEnv counting(hook_for(0, &total));
      try {
        install_package(new_tree, kNewVersion, UpdateContext{paths, RunMode::development, no_progress(), counting});
      } catch (const IoError&) {
      }
      ASSERT_GE(total, 8);
      Tally tally;
      int mixed_after_kill = 0;
      double longest = 0;
      for (int kill_at = 1; kill_at <= total; ++kill_at) {
        SCOPED_TRACE(std::string(s.name) + ", " + sweep.name + ", killed at rename " + std::to_string(kill_at));
        fresh_root();
        NothingLost guard(tmp.path(), root);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
          int renames = 0;
          testing::TestEnv killing(hook_for(kill_at, &renames));
          try {
            install_package(new_tree, kNewVersion, UpdateContext{paths, RunMode::development, no_progress(), killing});
          } catch (...) {
          }
          ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status));
        if (check_root(root).state == RootState::inconsistent) ++mixed_after_kill;

        const auto started = Clock::now();
        ProcessOutcome next =
            run_process({(root / "brellium_launcher").string()},
                        launcher_options({{"BRELLIUM_LAUNCHER_SKIP_POST_RUN_UPDATE", "1"}}, tmp.path()));
        longest = std::max(longest, std::chrono::duration<double>(Clock::now() - started).count());
        const RootCheck after = check_root(root);
        tally.add(after.state);
        EXPECT_NE(after.state, RootState::inconsistent) << after.detail;
        EXPECT_EQ(next.exit_status, 0) << next.output << slurp(root / ".launcher" / "launcher.log");
        EXPECT_NE(next.output.find("client consistent"), std::string::npos) << next.output;
        EXPECT_EQ(started_client(next.output), after.state == RootState::new_client ? kNewVersion : kOldVersion);
        EXPECT_FALSE(has_install_journal(paths));
        if (!guard.expect_nothing_lost(std::string(s.name) + ", " + sweep.name)) ++tally.lost;
      }
      std::printf(
          "[fault matrix] killed at each of %d renames (%s, %s): mixed right after the kill %d; %s; "
          "longest next start %.2f s\n",
          total, sweep.name, s.name, mixed_after_kill, tally.text().c_str(), longest);
      std::fflush(stdout);
    }
  }
}

// A whole-client installation (the launcher and a runtime folder swapped with the application's
// items) killed at every rename it makes, then started with the server down: by the launcher at
// its place, or, when the kill fell between moving the old launcher aside and moving the new one
// in, by the previous launcher kept beside it. Every next start runs the old client or the new one
// whole, launcher and runtime folder included; a new client awaits its launcher's first start, and
// that start records it when it ran the new launcher.
TEST(KilledLauncher, AKillAtEveryRenameOfAWholeClientInstallationIsRepaired) {
  TempDir tmp;
  TempDir outputs;
  const std::string url = "http://127.0.0.1:1";
  const std::string old_launcher = slurp(fs::path(BRELLIUM_BIN_DIR) / "brellium_launcher");
  const std::string new_launcher = old_launcher + "\nWHOLE_CLIENT_MARKER\n";
  const fs::path old_tree = outputs.path() / "old";
  const fs::path new_tree = outputs.path() / "new";
  for (const auto& [tree, version, launcher] :
       {std::tuple{old_tree, kOldVersion, old_launcher}, std::tuple{new_tree, kNewVersion, new_launcher}}) {
    make_client(tree, version, url);
    Record v = Record::parse(slurp(tree / "version.json"));
    v["client_entries"] = {"brellium_launcher", "Lib"};
    write_file(tree / "version.json", v.dump(2) + "\n");
    write_file(tree / "Lib" / "stamp.txt", version);
    write_file(tree / "brellium_launcher", launcher);
    fs::permissions(tree / "brellium_launcher", fs::perms::owner_all);
  }
  const fs::path root = tmp.path() / "app" / "BrelliumCalc";
  const InstallPaths paths = install_paths_at(root);
  const std::vector<std::string> items = whole_client_items(new_tree, paths);
  auto fresh_root = [&] {
    fs::remove_all(tmp.path() / "app");
    fs::create_directories(root);
    fs::copy(old_tree, root, fs::copy_options::recursive);
    // As the update pass does before the swap.
    fs::copy_file(root / "brellium_launcher", root / "brellium_launcher.previous");
    write_file(root / "我的计算.txt", "user notes\n");
  };
  auto hook_for = [](int kill_at, int* renames) -> testing::TestEnv::Hook {
    return [=](FileOperation operation, const fs::path&, const fs::path&) {
      if (operation == FileOperation::rename && ++*renames == kill_at) ::kill(::getpid(), SIGKILL);
    };
  };
  fresh_root();
  int total = 0;
  testing::TestEnv counting(hook_for(0, &total));
  install_package(new_tree, kNewVersion, UpdateContext{paths, RunMode::development, no_progress(), counting}, "",
                  items);
  ASSERT_GE(total, 10);
  int by_previous = 0;
  Tally tally;
  for (int kill_at = 1; kill_at <= total; ++kill_at) {
    SCOPED_TRACE("killed at rename " + std::to_string(kill_at));
    fresh_root();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int renames = 0;
      testing::TestEnv killing(hook_for(kill_at, &renames));
      const UpdateContext context{paths, RunMode::development, no_progress(), killing};
      try {
        // As the update pass does once the swap is on the disk.
        install_package(new_tree, kNewVersion, context, "", items, [&] { record_new_launcher(context, kNewVersion); });
      } catch (...) {
      }
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    fs::path launcher = root / "brellium_launcher";
    if (!fs::exists(launcher)) {
      launcher = root / "brellium_launcher.previous";
      ++by_previous;
    }
    const bool runs_new_launcher = slurp(launcher) == new_launcher;
    ProcessOutcome next = run_process({launcher.string()},
                                      launcher_options({{"BRELLIUM_LAUNCHER_SKIP_POST_RUN_UPDATE", "1"}}, tmp.path()));
    const RootCheck after = check_root(root);
    tally.add(after.state);
    EXPECT_NE(after.state, RootState::inconsistent) << after.detail;
    EXPECT_EQ(next.exit_status, 0) << next.output << slurp(root / ".launcher" / "launcher.log");
    EXPECT_NE(next.output.find("client consistent"), std::string::npos) << next.output;
    const bool updated = after.state == RootState::new_client;
    EXPECT_EQ(slurp(root / "Lib" / "stamp.txt"), updated ? kNewVersion : kOldVersion);
    EXPECT_EQ(slurp(root / "brellium_launcher"), updated ? new_launcher : old_launcher);
    EXPECT_EQ(slurp(root / "我的计算.txt"), "user notes\n");
    EXPECT_FALSE(has_install_journal(paths));
    const std::string log = slurp(root / ".launcher" / "launcher.log");
    EXPECT_EQ(fs::exists(paths.whole_client_file), updated);
    if (updated) {
      EXPECT_EQ(Record::parse(slurp(paths.whole_client_file))["started"], runs_new_launcher);
      EXPECT_NE(log.find(runs_new_launcher ? "] New launcher started: " + std::string(kNewVersion) + "\n"
                                           : "] New launcher " + std::string(kNewVersion) +
                                                 " has not started since its installation: the previous launcher "
                                                 "runs the client\n"),
                std::string::npos)
          << log;
    }
  }
  std::printf(
      "[fault matrix] whole-client installation killed at each of %d renames (server down): %s; "
      "started by the previous launcher %d times\n",
      total, tally.text().c_str(), by_previous);
  std::fflush(stdout);
}

// A launcher holding the update lock is stopped (SIGSTOP: it keeps its lock), once in the middle
// of its download and once in the middle of its swap (journal written, items half replaced). The
// next launcher waits for it only until the lock file has gone unrefreshed for the grace (30 s),
// then starts the old client in the first case and refuses the start in the second: it never runs
// the application on a root another launcher is replacing. Once the stopped launcher is gone, the
// next start repairs the root.
TEST(StoppedLockHolder, TheNextLauncherWaitsOnlyTheGraceAndNeverStartsAHalfReplacedRoot) {
  TempDir tmp;
  TempDir outputs;
  FixtureServer server;
  const fs::path old_tree = outputs.path() / "old";
  const fs::path new_tree = outputs.path() / "new";
  make_client(old_tree, kOldVersion, server.url());
  ClientShape shape;
  shape.data_files = 4;
  shape.data_file_size = 256 * 1024;  // 1 MiB: 16 s at the server's pace
  make_client(new_tree, kNewVersion, server.url(), shape);
  Package p = make_package(new_tree, outputs.path() / "out");
  ServeOptions slow;
  slow.bytes_per_second = 64 * 1024;  // the first launcher is still downloading when it is stopped
  slow.accept_ranges = "";
  server.serve_bytes("/files/c.zip", p.zip_bytes, slow);
  server.serve_json("/api/app/version", version_response(kNewVersion, "files/c.zip", p.sha256));
  const fs::path root = tmp.path() / "app" / "BrelliumCalc";
  const InstallPaths paths = install_paths_at(root);
  auto fresh_root = [&] {
    fs::remove_all(tmp.path() / "app");
    fs::create_directories(root);
    fs::copy(old_tree, root, fs::copy_options::recursive);
    fs::copy_file(fs::path(BRELLIUM_BIN_DIR) / "brellium_launcher", root / "brellium_launcher");
  };
  auto start = [&](const char* label) {
    const auto t0 = Clock::now();
    ProcessOutcome o = run_process({(root / "brellium_launcher").string()},
                                   launcher_options({{"BRELLIUM_LAUNCHER_SKIP_POST_RUN_UPDATE", "1"}}, tmp.path()));
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("[fault matrix] stopped lock holder, %s: exit %d after %.2f s, client \"%s\"\n", label, o.exit_status,
                seconds, started_client(o.output).c_str());
    std::fflush(stdout);
    return std::make_pair(o, seconds);
  };

  // Stopped during its download.
  {
    fresh_root();
    NothingLost guard(tmp.path(), root);
    const pid_t holder = spawn_launcher(root / "brellium_launcher", tmp.path(), outputs.path() / "holder.txt");
    ASSERT_GT(holder, 0);
    const Markers m{root};
    ASSERT_TRUE(wait_for(
        holder, [&] { return m.download_started(); }, std::chrono::seconds(30)));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(::kill(holder, SIGSTOP), 0);
    auto [next, seconds] = start("stopped during its download");
    EXPECT_EQ(next.exit_status, 0) << next.output;
    EXPECT_EQ(started_client(next.output), kOldVersion);
    EXPECT_NE(next.output.find("client consistent"), std::string::npos);
    EXPECT_LT(seconds, 60.0);
    EXPECT_NE(slurp(paths.log_file).find("the launcher updating this client has stopped responding"),
              std::string::npos);
    ::kill(-holder, SIGKILL);
    ::kill(holder, SIGKILL);
    int status = 0;
    ::waitpid(holder, &status, 0);
    EXPECT_EQ(check_root(root).state, RootState::old_client);
    guard.expect_nothing_lost("stopped during its download");
  }

  // Stopped in the middle of its swap: a forked installation that holds the lock stops itself at
  // the fourth rename (the journal is written, items are half replaced).
  {
    fresh_root();
    NothingLost guard(tmp.path(), root);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
      fs::create_directories(paths.state_dir);
      auto lock = platform::try_lock_file(paths.state_dir / "update.lock");
      if (!lock) ::_exit(3);
      lock->refresh();
      int renames = 0;
      testing::TestEnv stop_at_fourth([&](FileOperation operation, const fs::path&, const fs::path&) {
        if (operation == FileOperation::rename && ++renames == 4) ::raise(SIGSTOP);
      });
      try {
        install_package(new_tree, kNewVersion,
                        UpdateContext{paths, RunMode::development, no_progress(), stop_at_fourth});
      } catch (...) {
      }
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(holder, &status, WUNTRACED), holder);
    ASSERT_TRUE(WIFSTOPPED(status));
    ASSERT_TRUE(has_install_journal(paths));
    auto [refused, seconds] = start("stopped in the middle of its swap");
    EXPECT_EQ(refused.exit_status, 2) << refused.output;
    EXPECT_EQ(started_client(refused.output), "");
    EXPECT_LT(seconds, 60.0);
    EXPECT_NE(refused.output.find("上次更新没有完成"), std::string::npos) << refused.output;
    ::kill(holder, SIGKILL);
    ::waitpid(holder, &status, 0);
    auto [repaired, repaired_seconds] = start("the next start after the stopped launcher was ended");
    EXPECT_EQ(repaired.exit_status, 0) << repaired.output;
    EXPECT_NE(repaired.output.find("client consistent"), std::string::npos) << repaired.output;
    EXPECT_EQ(check_root(root).state, RootState::new_client);
    EXPECT_NE(slurp(paths.log_file).find("Completed the interrupted installation of " + kNewVersion),
              std::string::npos);
    guard.expect_nothing_lost("stopped in the middle of its swap");
  }
}

}  // namespace
}  // namespace brellium::fault_matrix
