// Files planted in the install root's state directory by bad luck or an attacker: a FIFO at the
// name of each state file, and a planted journal with links at its work directories. The real
// launcher starts against the fixture server offering 1.0.70; every start ends in bounded time,
// says in the log what it found, and ends with the old client or the new one whole, nothing
// outside the state directory and the managed items changed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include "launcher/base/json_record.h"
#include "tests/fault_matrix/fault_matrix_support.h"
#include "tests/support/immutable_file.h"

namespace brellium::fault_matrix {
namespace {

namespace fs = std::filesystem;

using brellium::testing::FixtureServer;
using brellium::testing::TempDir;
using Clock = std::chrono::steady_clock;

// An install root with the 1.0.68 client and the packaged launcher, a server offering 1.0.70.
struct Planted {
  Planted() {
    make_client(outputs.path() / "new", kNewVersion, server.url());
    package = make_package(outputs.path() / "new", outputs.path() / "out");
    server.serve_bytes("/files/c.zip", package.zip_bytes);
    server.serve_json("/api/app/version", version_response(kNewVersion, "files/c.zip", package.sha256));
  }
  // A fresh root with the old client, watched for writes outside the state directory.
  void fresh_root() {
    fs::remove_all(tmp.path() / "app");
    make_client(root, kOldVersion, server.url());
    fs::copy_file(fs::path(BRELLIUM_BIN_DIR) / "brellium_launcher", root / "brellium_launcher");
    fs::create_directories(root / ".launcher");
    guard.emplace(tmp.path(), root);
  }
  // One start; its outcome and how long it took.
  ProcessOutcome start(double* seconds) {
    ProcessOptions o = launcher_options({{"BRELLIUM_LAUNCHER_SKIP_POST_RUN_UPDATE", "1"}}, tmp.path());
    o.timeout = std::chrono::seconds(60);
    const auto t0 = Clock::now();
    ProcessOutcome r = run_process({(root / "brellium_launcher").string()}, o);
    *seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    return r;
  }
  std::string log_text() const {
    const fs::path log = root / ".launcher" / "launcher.log";
    return fs::is_regular_file(log) ? slurp(log) : "";
  }
  TempDir tmp;
  TempDir outputs;
  FixtureServer server;
  Package package;
  fs::path root = tmp.path() / "app" / "BrelliumCalc";
  std::optional<NothingLost> guard;
};

// A FIFO at the name of each file the launcher reads or writes below its state directory, and at
// version.json: opened without O_NONBLOCK these hung every start for ever, with nothing logged.
TEST(PlantedFiles, AFifoAtAnyStateNameEndsTheStartInBoundedTimeWithALogLine) {
  struct Case {
    const char* name;  // below the install root
    int exit_status;
    RootState state;     // the root after the start
    const char* logged;  // a text the log holds afterwards
  };
  const std::vector<Case> cases = {
      {".launcher/install_journal.json", 0, RootState::new_client,
       "Install journal ignored: install journal is not a regular file"},
      {".launcher/install_journal.json.tmp", 0, RootState::new_client, "Updated to 1.0.70"},
      {".launcher/diagnostics.json", 0, RootState::new_client, "Removed an entry of the wrong kind: "},
      {".launcher/launcher.log", 0, RootState::new_client, "Removed an entry of the wrong kind: "},
      {".launcher/update.lock", 0, RootState::new_client, "Removed an entry of the wrong kind: "},
      {".launcher/downloads/brellium_client_1.0.70.zip.part", 0, RootState::new_client, "Updated to 1.0.70"},
      {"version.json", 2, RootState::old_client, "本机安装不完整，缺少 version.json 或版本文件损坏。"},
  };
  Planted p;
  double longest = 0;
  int bounded = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    p.fresh_root();
    const fs::path fifo = p.root / c.name;
    fs::create_directories(fifo.parent_path());
    if (fs::exists(fifo)) fs::rename(fifo, p.outputs.path() / "planted-over");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    p.guard->reset_baseline();
    double seconds = 0;
    const ProcessOutcome r = p.start(&seconds);
    longest = std::max(longest, seconds);
    EXPECT_FALSE(r.timed_out) << "the start hung";
    if (!r.timed_out) ++bounded;
    EXPECT_EQ(r.exit_status, c.exit_status) << r.output << p.log_text();
    EXPECT_NE(p.log_text().find(c.logged), std::string::npos) << p.log_text();
    if (c.state == RootState::old_client && std::string(c.name) == "version.json") {
      // The version file is the client's own: it is refused, never removed.
      EXPECT_EQ(started_client(r.output), "");
      EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo)));
    } else {
      const RootCheck after = check_root(p.root);
      EXPECT_EQ(after.state, c.state) << after.detail;
      EXPECT_EQ(started_client(r.output), c.state == RootState::new_client ? kNewVersion : kOldVersion) << r.output;
    }
    p.guard->expect_nothing_lost(c.name);
  }
  std::printf("[fault matrix] a FIFO at each of %zu state names: %d starts ended by themselves, longest %.2f s\n",
              cases.size(), bounded, longest);
  std::fflush(stdout);
}

// A version.json that cannot be moved (immutable, as chattr +i makes it; on Windows a read-only or
// locked file) fails every update at its last step. The real launcher, three starts with the server
// offering 1.0.70: each one undoes the update whole and starts the old client. Once the undo failed
// on that file too and every later start ended with "上次更新没有完成…" and no app.
TEST(StuckFiles, AVersionFileThatCannotBeMovedNeverCostsTheOldClientItsStart) {
  Planted p;
  p.fresh_root();
  const fs::path version_file = p.root / "version.json";
  const brellium::testing::ImmutableFile immutable(version_file);
  if (!immutable.made()) GTEST_SKIP() << brellium::testing::ImmutableFile::kUnavailable;
  p.guard->reset_baseline();
  double longest = 0;
  int old_client_started = 0;
  for (int start = 1; start <= 3; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    double seconds = 0;
    const ProcessOutcome r = p.start(&seconds);
    longest = std::max(longest, seconds);
    EXPECT_EQ(r.exit_status, 0) << r.output << p.log_text();
    EXPECT_EQ(started_client(r.output), kOldVersion) << r.output;
    EXPECT_NE(r.output.find("client consistent"), std::string::npos) << r.output;
    old_client_started += started_client(r.output) == kOldVersion;
    EXPECT_EQ(check_root(p.root).state, RootState::old_client);
    EXPECT_FALSE(fs::exists(p.root / ".launcher" / "install_journal.json"));
  }
  EXPECT_EQ(p.log_text().find("上次更新没有完成"), std::string::npos) << p.log_text();
  EXPECT_NE(p.log_text().find("Preflight update failed: "), std::string::npos) << p.log_text();
  p.guard->expect_nothing_lost("immutable version.json");
  std::printf(
      "[fault matrix] immutable version.json, 3 starts: the old client started %d times, longest start %.2f s\n",
      old_client_started, longest);
  std::fflush(stdout);
}

}  // namespace
}  // namespace brellium::fault_matrix
