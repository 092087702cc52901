// The disk filling up during download, extraction and installation: the install root lies on a
// small tmpfs in a private mount namespace, sized so that the package download, the unpacking or
// the installation copy runs out of space. Whatever happens, the client still starts (old or
// new), consistent, and nothing outside the state directory and the managed items changed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "launcher/download/sha256_file.h"
#include "launcher/install/test_archives.h"
#include "tests/fault_matrix/fault_matrix_support.h"

namespace brellium::fault_matrix {
namespace {

namespace fs = std::filesystem;

using brellium::testing::FixtureServer;
using brellium::testing::TempDir;

// Bytes a tree takes on a tmpfs: whole pages per file.
std::uint64_t tmpfs_usage(const fs::path& dir) {
  std::uint64_t total = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file() && !e.is_symlink()) total += (e.file_size() + 4095) / 4096 * 4096;
  }
  return total;
}

bool can_mount_tmpfs(const fs::path& scratch) {
  fs::create_directories(scratch / "m");
  ProcessOutcome r = run_process({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                                  "mount -t tmpfs -o size=1m tmpfs " + (scratch / "m").string()});
  return r.exit_status == 0;
}

std::string first_line_of(const fs::path& file) {
  std::string text = slurp(file);
  return text.substr(0, text.find('\n'));
}

// The first (or last) failure the log records, or "updated".
std::string logged_failure(const std::string& log, bool last) {
  auto at = last ? log.rfind("Preflight update failed: ") : log.find("Preflight update failed: ");
  if (at == std::string::npos) return log.find("Updated to ") != std::string::npos ? "updated" : "no failure logged";
  at += 25;
  return log.substr(at, log.find('\n', at) - at);
}

// small_disk_run.sh in a private mount namespace: a tmpfs of `size` bytes at `mnt` holding a copy
// of `seed`, two starts of the launcher there, their results in `out`.
ProcessOutcome run_on_small_disk(std::uint64_t size, const fs::path& mnt, const fs::path& seed, const fs::path& out,
                                 const fs::path& cwd) {
  ProcessOptions o = launcher_options({}, cwd);
  o.timeout = std::chrono::seconds(150);
  return run_process({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh",
                      std::string(BRELLIUM_SOURCE_DIR) + "/tests/fault_matrix/small_disk_run.sh", std::to_string(size),
                      mnt.string(), seed.string(), out.string()},
                     o);
}

// Everything below `base` but the managed items of base/BrelliumCalc: the user's files and the
// files outside the state directory.
std::map<std::string, std::string> outside_state(const fs::path& base) {
  static const std::set<std::string> managed{"brellium_app", "资料",      "validation",       "run_app.py",
                                             "version.json", ".launcher", "brellium_launcher"};
  return tree_listing(base, [&](const fs::path& q) {
    return q.parent_path() == base / "BrelliumCalc" && managed.count(q.filename().string()) > 0;
  });
}

// Each small disk starts as a copy of `seed`: the old client with the launcher at `root`, updated
// from `server`. Skipped without root and a private mount namespace.
class DiskFull : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || !can_mount_tmpfs(tmp.path() / "probe"))
      GTEST_SKIP() << "needs root and a private mount namespace (unshare -m) to mount a small tmpfs";
    make_client(root, kOldVersion, server.url());
    fs::copy_file(fs::path(BRELLIUM_BIN_DIR) / "brellium_launcher", root / "brellium_launcher");
  }

  TempDir tmp;
  FixtureServer server;
  const fs::path seed = tmp.path() / "seed";
  const fs::path root = seed / "BrelliumCalc";
};

struct DiskRun {
  const char* phase;     // where the space is meant to run out
  std::uint64_t budget;  // free bytes on the tmpfs after the seed is copied
  fs::path out;
  ProcessOutcome outcome;
};

TEST_F(DiskFull, ClientStillStartsWhenTheDiskFillsUp) {
  ClientShape shape;
  shape.data_files = 6;
  shape.data_file_size = 512 * 1024;  // a 3 MiB package: whole-file download
  make_client(tmp.path() / "new", kNewVersion, server.url(), shape);
  Package p = make_package(tmp.path() / "new", tmp.path() / "out");
  server.serve_bytes("/files/c.zip", p.zip_bytes);
  server.serve_json("/api/app/version", version_response(kNewVersion, "files/c.zip", p.sha256));
  NothingLost seed_guard(seed, root);  // adds the user files to the seed

  const std::uint64_t seed_size = tmpfs_usage(seed);
  const std::uint64_t package = (p.zip_bytes.size() + 4095) / 4096 * 4096;
  const std::uint64_t extracted = tmpfs_usage(tmp.path() / "new");
  const std::uint64_t old_items =
      tmpfs_usage(root) - ((fs::file_size(root / "brellium_launcher") + 4095) / 4096 * 4096);
  const std::uint64_t slack = 64 * 1024;  // log, diagnostics, directories

  std::mt19937 rng(6000);
  auto within = [&](std::uint64_t low, std::uint64_t high) { return low + rng() % (high - low); };
  std::vector<DiskRun> runs;
  for (int i = 0; i < run_count(2); ++i) runs.push_back({"download", within(package / 5, package * 9 / 10), {}, {}});
  for (int i = 0; i < run_count(3); ++i)
    runs.push_back({"extraction", within(package + slack + extracted / 5, package + extracted * 9 / 10), {}, {}});
  for (int i = 0; i < run_count(4); ++i)
    runs.push_back(
        {"installation",
         within(package + extracted + old_items + slack + extracted / 10, package + 2 * extracted - extracted / 10),
         {},
         {}});
  runs.push_back({"enough_space", package + 2 * extracted + old_items + 1024 * 1024, {}, {}});

  // The runs are independent (a namespace each) and mostly wait: run them side by side.
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    runs[i].out = tmp.path() / ("run" + std::to_string(i));
    fs::create_directories(runs[i].out);
    fs::create_directories(tmp.path() / ("mnt" + std::to_string(i)));
    threads.emplace_back([&, i] {
      runs[i].outcome = run_on_small_disk(seed_size + runs[i].budget, tmp.path() / ("mnt" + std::to_string(i)), seed,
                                          runs[i].out, tmp.path());
    });
  }
  for (auto& t : threads) t.join();

  std::map<std::string, Tally> tallies;
  const auto seed_listing = outside_state(seed);
  for (const auto& run : runs) {
    SCOPED_TRACE(std::string(run.phase) + ", " + std::to_string(run.budget) + " bytes free");
    ASSERT_EQ(run.outcome.exit_status, 0) << run.outcome.output;
    const fs::path after = run.out / "mnt" / "BrelliumCalc";
    const std::string first = slurp(run.out / "first.txt");
    const std::string second = slurp(run.out / "second.txt");
    const std::string log = slurp(after / ".launcher" / "launcher.log");
    const RootCheck check = check_root(after);
    Tally& t = tallies[run.phase];
    t.add(check.state);
    EXPECT_NE(check.state, RootState::inconsistent) << check.detail << "\n" << log;

    // Both starts ran a consistent client, of the version the root holds after them.
    EXPECT_EQ(first_line_of(run.out / "first.status"), "0") << first << log;
    EXPECT_EQ(first_line_of(run.out / "second.status"), "0") << second << log;
    EXPECT_NE(first.find("client consistent"), std::string::npos) << first;
    EXPECT_NE(second.find("client consistent"), std::string::npos) << second;
    EXPECT_EQ(started_client(second), check.state == RootState::new_client ? kNewVersion : kOldVersion);

    const auto listing = outside_state(run.out / "mnt");
    if (listing != seed_listing) {
      ++t.lost;
      ADD_FAILURE() << "user files or files outside the state directory changed";
    }
    if (std::string(run.phase) == "enough_space") {
      EXPECT_EQ(check.state, RootState::new_client) << log;
    } else if (std::string(run.phase) == "download") {
      EXPECT_EQ(check.state, RootState::old_client) << log;
    }
    std::printf(
        "[fault matrix] disk full (%s, %llu bytes free): after two starts %s; first start: %s; "
        "second start: %s\n",
        run.phase, static_cast<unsigned long long>(run.budget), state_name(check.state),
        logged_failure(log, false).c_str(), logged_failure(log, true).c_str());
  }
  for (const auto& [phase, t] : tallies) report("disk_full_" + phase, t);
}

// A package of about 2 MiB holding one 2 GiB member of zeros (declared honestly in the central
// directory), on a tmpfs with 64 MiB to spare beyond the seed and the package: the launcher
// refuses it before unpacking, twice (the next start downloads it again), leaves no staging
// directory and no backup, and starts the old client both times.
TEST_F(DiskFull, ZipBombIsRefusedBeforeUnpacking) {
  // The new client's files as members, plus the bomb; deflated zeros cost about 1 KiB per MiB.
  const fs::path tree = tmp.path() / "new";
  make_client(tree, kNewVersion, server.url());
  Record members = Record::array();
  for (const auto& e : fs::recursive_directory_iterator(tree)) {
    if (!e.is_regular_file()) continue;
    members.push_back(
        {{"name", brellium::testing::utf8_of(e.path().lexically_relative(tree))}, {"data", slurp(e.path())}});
  }
  const std::uint64_t bomb_size = std::uint64_t{2} << 30;
  members.push_back({{"name", "brellium_app/zeros.bin"}, {"zeros", bomb_size}});
  Record specs = Record::object();
  specs["bomb.zip"] = members;
  fs::create_directories(tmp.path() / "out");
  brellium::testing::make_zips(tmp.path() / "out", specs);
  const fs::path zip = tmp.path() / "out" / "bomb.zip";
  const std::string zip_bytes = slurp(zip);
  ASSERT_LT(zip_bytes.size(), 3u << 20);
  server.serve_bytes("/files/c.zip", zip_bytes);
  server.serve_json("/api/app/version", version_response(kNewVersion, "files/c.zip", sha256_file(zip)));
  NothingLost seed_guard(seed, root);

  const std::uint64_t seed_size = tmpfs_usage(seed);
  const std::uint64_t package = (zip_bytes.size() + 4095) / 4096 * 4096;
  const std::uint64_t budget = package + 64 * 1024 * 1024;
  const fs::path out = tmp.path() / "run";
  fs::create_directories(out);
  fs::create_directories(tmp.path() / "mnt");
  const auto started = std::chrono::steady_clock::now();
  ProcessOutcome outcome = run_on_small_disk(seed_size + budget, tmp.path() / "mnt", seed, out, tmp.path());
  const double both_starts = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_EQ(outcome.exit_status, 0) << outcome.output;

  const fs::path after = out / "mnt" / "BrelliumCalc";
  const std::string first = slurp(out / "first.txt");
  const std::string second = slurp(out / "second.txt");
  const std::string log = slurp(after / ".launcher" / "launcher.log");
  const RootCheck check = check_root(after);
  Tally t;
  t.add(check.state);
  EXPECT_EQ(check.state, RootState::old_client) << check.detail << "\n" << log;
  EXPECT_EQ(first_line_of(out / "first.status"), "0") << first << log;
  EXPECT_EQ(first_line_of(out / "second.status"), "0") << second << log;
  EXPECT_EQ(started_client(first), kOldVersion) << first;
  EXPECT_EQ(started_client(second), kOldVersion) << second;
  EXPECT_NE(second.find("client consistent"), std::string::npos) << second;

  // Both starts refused the package before unpacking.
  const std::string refusal = "Preflight update failed: update package needs ";
  std::size_t refusals = 0;
  for (auto at = log.find(refusal); at != std::string::npos; at = log.find(refusal, at + 1)) ++refusals;
  EXPECT_EQ(refusals, 2u) << log;
  EXPECT_FALSE(fs::exists(after / ".launcher" / "staging"));
  EXPECT_TRUE(!fs::exists(after / ".launcher" / "backups") || fs::is_empty(after / ".launcher" / "backups"));
  const std::uint64_t avail_after_first = std::stoull(first_line_of(out / "avail_after_first.txt"));
  const std::uint64_t used_by_launcher = budget - avail_after_first;

  if (outside_state(out / "mnt") != outside_state(seed)) {
    ++t.lost;
    ADD_FAILURE() << "user files or files outside the state directory changed";
  }
  std::printf(
      "[fault matrix] zip bomb (%zu-byte package, one %llu-byte member, %llu bytes free): after two starts "
      "%s; first start: %s; written by the first start: %llu bytes; first start (peak KiB, seconds): %s; "
      "both starts %.2f s\n",
      zip_bytes.size(), static_cast<unsigned long long>(bomb_size), static_cast<unsigned long long>(budget),
      state_name(check.state), logged_failure(log, false).c_str(), static_cast<unsigned long long>(used_by_launcher),
      first_line_of(out / "first.time").c_str(), both_starts);
  report("disk_full_zip_bomb", t);
}

}  // namespace
}  // namespace brellium::fault_matrix
