// Network faults: connections cut at random offsets, bodies shorter than announced, bursts of
// server errors, 200 for a range request and stalls. The heavy loops drive the download driver in
// this process with the pauses recorded instead of slept; a few runs of the real executable show
// the same faults end in an updated or an intact old client.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "launcher/base/errors.h"
#include "launcher/base/install_paths.h"
#include "launcher/download/download_limits.h"
#include "launcher/download/download_update.h"
#include "launcher/net/http_client.h"
#include "launcher/progress/update_progress.h"
#include "tests/fault_matrix/fault_matrix_support.h"
#include "tests/support/recorded_progress.h"
#include "tests/support/search_path.h"
#include "tests/support/test_env.h"

namespace brellium::fault_matrix {
namespace {

namespace fs = std::filesystem;

using brellium::testing::FixtureRequest;
using brellium::testing::FixtureServer;
using brellium::testing::RecordedProgress;
using brellium::testing::ServeFault;
using brellium::testing::ServeOptions;
using brellium::testing::TempDir;
using Kind = ServeFault::Kind;

// A fault chosen by a generator: cut, short body or a server error, at a random offset.
ServeFault random_fault(std::mt19937& rng, std::uint64_t body_size, bool with_whole_for_range) {
  ServeFault f;
  const int kinds = with_whole_for_range ? 4 : 3;
  switch (rng() % kinds) {
    case 0: f.kind = Kind::cut; break;
    case 1: f.kind = Kind::short_body; break;
    case 2:
      f.kind = Kind::status;
      f.status = std::array<int, 3>{500, 502, 503}[rng() % 3];
      break;
    default: f.kind = Kind::whole_for_range; break;
  }
  f.offset = body_size ? rng() % body_size : 0;
  return f;
}

class DownloadFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    tools_ = root_.path() / "tools";
    fs::create_directories(tools_);
    search_path_.set(tools_.string());  // no transfer tool unless a test adds one
  }
  fs::path target() const { return paths_.download_dir / "brellium_client_1.0.70.zip"; }
  // Nothing but the target (when present) is left in the download directory.
  void expect_no_leftovers(bool target_expected) {
    std::vector<std::string> names;
    if (fs::exists(paths_.download_dir))
      for (const auto& e : fs::directory_iterator(paths_.download_dir)) names.push_back(e.path().filename().string());
    if (target_expected) {
      EXPECT_EQ(names, std::vector<std::string>{target().filename().string()});
    } else {
      EXPECT_TRUE(names.empty()) << names.size() << " files left, first " << names.front();
    }
  }
  // The download's end, counted in `tally`: the served package and nothing else when it
  // `succeeds`, else the summary failure after `attempts` attempts and nothing left.
  void expect_end(const std::string& failure, bool succeeds, int attempts, const std::string& body, Tally& tally) {
    if (succeeds) {
      EXPECT_EQ(failure, "");
      EXPECT_TRUE(slurp(target()) == body) << "the package differs from the served one";
      expect_no_leftovers(true);
      tally.add(RootState::new_client);
    } else {
      EXPECT_EQ(failure.rfind("download failed after " + std::to_string(attempts) + " attempts: ", 0), 0u) << failure;
      expect_no_leftovers(false);
      tally.add(RootState::old_client);
    }
  }
  // Runs the driver; "" on success, else the failure text.
  std::string download(const std::vector<std::string>& urls) {
    try {
      download_update({.urls = urls, .target = target()}, {paths_, RunMode::development, progress_, env_});
      return "";
    } catch (const Failure& f) {
      return f.what();
    }
  }

  TempDir root_;
  InstallPaths paths_ = install_paths_at(root_.path());
  RecordedProgress progress_;
  fs::path tools_;
  testing::TestEnv env_;
  std::vector<double>& pauses_ = env_.pauses;
  testing::SearchPath search_path_;
};

// Whole-file downloads from a primary address and a mirror, in turns: the first k downloads
// misbehave (cut at a random offset, a body shorter than its Content-Length, a 5xx status), the
// rest are served whole. Fewer than six faults end with the exact package and the pauses of the
// schedule; six or more end with the summary failure; never with a partial or stale file.
TEST_F(DownloadFaults, WholeFileFaultsThenSuccessOrTheSummaryFailure) {
  const int runs = run_count(24);
  Tally tally;
  for (int run = 0; run < runs; ++run) {
    const std::uint32_t seed = 1000 + run;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    const std::string body = random_bytes(1024 * 1024 + rng() % 65536, seed);
    const int faults = static_cast<int>(rng() % 8);
    std::vector<ServeFault> plan;
    for (int i = 0; i < faults; ++i) plan.push_back(random_fault(rng, body.size(), false));

    FixtureServer server;
    auto downloads = std::make_shared<std::atomic<int>>(0);
    ServeOptions o;
    o.accept_ranges = "";
    o.honour_ranges = false;  // the range probe gets 200: whole-file downloads only
    o.fault = [plan, downloads](const FixtureRequest& req, int) {
      if (req.method != "GET" || !req.header("range").empty()) return ServeFault{};
      const int n = (*downloads)++;
      return n < static_cast<int>(plan.size()) ? plan[n] : ServeFault{};
    };
    server.serve_bytes("/primary.zip", body, o);
    server.serve_bytes("/mirror.zip", body, o);  // one shared fault plan across both addresses
    pauses_.clear();
    fs::remove_all(paths_.download_dir);

    const std::string failure = download({server.url("/primary.zip"), server.url("/mirror.zip")});
    // The two addresses take turns; the pauses (2 s, then 4 s) come between the turns.
    std::vector<double> expected_pauses;
    if (faults >= 2) expected_pauses.push_back(2);
    if (faults >= 4) expected_pauses.push_back(4);
    EXPECT_EQ(pauses_, expected_pauses);
    expect_end(failure, faults < 6, 6, body, tally);
  }
  report("whole_file_faults", tally);
}

// Ranged downloads of a package over 4 MiB. Every range request is faulted or not by a table
// keyed on (range start, how often that range was asked for), so the outcome is known in advance
// whatever order the workers run in: with the built-in client an attempt succeeds when none of
// its parts is faulted; with the curl tool a part fails only after three faulted runs in a row.
// Faults: cut, short body, 5xx, and 200 with the whole body for a range.
struct ParallelMode {
  const char* name;
  bool curl;
  double fault_probability;
  int runs;
};

void PrintTo(const ParallelMode& m, std::ostream* os) { *os << m.name; }

class ParallelFaults : public DownloadFaults, public ::testing::WithParamInterface<ParallelMode> {};

TEST_P(ParallelFaults, OutcomeFollowsTheFaultTable) {
  const ParallelMode mode = GetParam();
  if (mode.curl) {
    if (!fs::exists("/usr/bin/curl")) GTEST_SKIP() << "no curl tool";
    fs::create_symlink("/usr/bin/curl", tools_ / "curl");
  }
  const int runs = run_count(mode.runs);
  Tally tally;
  for (int run = 0; run < runs; ++run) {
    const std::uint32_t seed = (mode.curl ? 3000 : 2000) + run;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 size_rng(seed);
    const std::string body = random_bytes(4 * 1024 * 1024 + size_rng() % (1024 * 1024), seed);
    const double p = mode.fault_probability;
    auto table = [seed, p, size = body.size()](std::uint64_t start, int occurrence) {
      std::mt19937 rng(seed * 1000003u + static_cast<std::uint32_t>(start / 524288) * 131u +
                       static_cast<std::uint32_t>(occurrence));
      std::uniform_real_distribution<double> u(0, 1);
      if (u(rng) >= p) return ServeFault{};
      return random_fault(rng, std::min<std::uint64_t>(524288, size - start), true);
    };
    auto seen = std::make_shared<std::map<std::uint64_t, int>>();
    auto seen_mutex = std::make_shared<std::mutex>();
    ServeOptions o;
    o.fault = [table, seen, seen_mutex](const FixtureRequest& req, int) {
      const std::string range = req.header("range");
      if (req.method != "GET" || range.empty()) return ServeFault{};
      // The one-byte range probe that checks HEAD's total is not part of the table: the table
      // decides the parts.
      if (range == "bytes=0-0") return ServeFault{};
      const std::uint64_t start = std::stoull(range.substr(6));
      int occurrence;
      {
        std::lock_guard<std::mutex> lock(*seen_mutex);
        occurrence = ++(*seen)[start];
      }
      return table(start, occurrence);
    };
    FixtureServer server;
    server.serve_bytes("/c.zip", body, o);

    // The expected outcome, from the same table.
    const std::size_t parts = (body.size() + 524287) / 524288;
    std::vector<int> occurrences(parts, 0);
    bool expect_success = false;
    for (int attempt = 1; attempt <= 3 && !expect_success; ++attempt) {
      bool all_parts = true;
      for (std::size_t i = 0; i < parts; ++i) {
        bool part_ok = false;
        for (int runs_of_part = 0; runs_of_part < (mode.curl ? 3 : 1) && !part_ok; ++runs_of_part)
          part_ok = table(i * 524288, ++occurrences[i]).kind == Kind::none;
        all_parts = all_parts && part_ok;
      }
      expect_success = all_parts;
    }

    pauses_.clear();
    fs::remove_all(paths_.download_dir);
    const std::string failure = download({server.url("/c.zip")});
    expect_end(failure, expect_success, 3, body, tally);
    // A parallel attempt never falls back to a whole-file request.
    for (const auto& r : server.requests_for("/c.zip"))
      EXPECT_FALSE(r.method == "GET" && r.header("range").empty()) << "whole-file request sent";
  }
  report(std::string("parallel_faults_") + mode.name, tally);
}

INSTANTIATE_TEST_SUITE_P(Transfer, ParallelFaults,
                         ::testing::Values(ParallelMode{"builtin", false, 0.08, 12},
                                           ParallelMode{"curl", true, 0.45, 6}),
                         [](const auto& info) { return std::string(info.param.name); });

// The worst stall of a ranged download: a server that answers every range request with its head
// and then sends nothing. The first failed part ends the attempt: the parts running then end at
// their own time limit and no queued part starts, so an attempt lasts one limit (built-in client:
// one read timeout; curl tool: three runs of its limit), not one per round of workers. The limits
// are 1 second here; the report gives the measured figure and the one for the product's limits.
class RangeStall : public DownloadFaults, public ::testing::WithParamInterface<bool> {};

TEST_P(RangeStall, EachAttemptEndsAfterOneTimeLimitAndNoQueuedPartStarts) {
  const bool curl = GetParam();
  if (curl) {
    if (!fs::exists("/usr/bin/curl")) GTEST_SKIP() << "no curl tool";
    fs::create_symlink("/usr/bin/curl", tools_ / "curl");
  }
  using Clock = std::chrono::steady_clock;
  // 17 parts for 12 workers: five stay queued in every attempt.
  const std::string body = random_bytes(8 * 1024 * 1024 + 4096, 77);
  auto arrivals = std::make_shared<std::vector<std::pair<std::string, Clock::time_point>>>();
  auto arrivals_mutex = std::make_shared<std::mutex>();
  ServeOptions o;
  o.fault = [arrivals, arrivals_mutex](const FixtureRequest& req, int) {
    const std::string range = req.header("range");
    {
      std::lock_guard<std::mutex> lock(*arrivals_mutex);
      arrivals->emplace_back(req.method == "HEAD" ? "HEAD" : range, Clock::now());
    }
    if (req.method != "GET" || range.empty() || range == "bytes=0-0") return ServeFault{};
    ServeFault stall;
    stall.kind = Kind::stall;  // the head, then nothing until the client gives up
    stall.offset = 0;
    stall.stall_ms = 120000;
    return stall;
  };
  FixtureServer server;
  server.serve_bytes("/c.zip", body, o);

  const int limit = 1;
  const auto begin = Clock::now();
  std::string failure;
  try {
    env_.limit_values.read_timeout_seconds = limit;
    env_.limit_values.range_tool_seconds = limit;
    download_update(server.url("/c.zip"), target(), {paths_, RunMode::development, progress_, env_});
  } catch (const Failure& f) {
    failure = f.what();
  }
  const double total = std::chrono::duration<double>(Clock::now() - begin).count();
  EXPECT_EQ(failure.rfind("download failed after 3 attempts: ", 0), 0u) << failure;
  expect_no_leftovers(false);
  EXPECT_EQ(pauses_, (std::vector<double>{2, 4}));

  // The attempts, split at their HEAD probes: the range requests of each and how long it lasted.
  const int runs_per_part = curl ? 3 : 1;
  std::vector<double> durations;
  std::vector<int> parts_started;
  for (std::size_t i = 0; i < arrivals->size(); ++i) {
    if ((*arrivals)[i].first != "HEAD") continue;
    std::size_t next = i + 1;
    int ranges = 0;
    for (; next < arrivals->size() && (*arrivals)[next].first != "HEAD"; ++next)
      if ((*arrivals)[next].first != "bytes=0-0") ++ranges;
    const Clock::time_point end =
        next < arrivals->size()
            ? (*arrivals)[next].second
            : begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(total));
    durations.push_back(std::chrono::duration<double>(end - (*arrivals)[i].second).count());
    parts_started.push_back(ranges / runs_per_part);
    EXPECT_EQ(ranges % runs_per_part, 0);
  }
  ASSERT_EQ(durations.size(), 3u);
  const double one_attempt_limit = limit * runs_per_part;
  for (std::size_t a = 0; a < durations.size(); ++a) {
    SCOPED_TRACE("attempt " + std::to_string(a + 1));
    EXPECT_EQ(parts_started[a], 12) << "only the first round of parts starts";
    EXPECT_GE(durations[a], one_attempt_limit * 0.9);
    EXPECT_LT(durations[a], one_attempt_limit + 3.0) << "a part ran past its time limit";
  }
  const double longest = *std::max_element(durations.begin(), durations.end());
  // The product's limits: 180 s per read (built-in), 3 runs of 45 s (curl); the 2 + 4 s pauses.
  const double product_attempt = curl ? 3.0 * DOWNLOAD_RANGE_TIMEOUT_SECONDS : DOWNLOAD_TIMEOUT_SECONDS;
  const double overhead = longest - one_attempt_limit;
  std::printf(
      "[fault matrix] range stall (%s): 3 attempts of %d/%d/%d parts in %.2f s with %d s limits "
      "(longest attempt %.2f s, %.2f s over its limit); with the product's limits about %.0f s per attempt, "
      "%.0f s for three attempts and their pauses\n",
      curl ? "curl" : "builtin", parts_started[0], parts_started[1], parts_started[2], total, limit, longest, overhead,
      product_attempt + overhead, 3 * (product_attempt + overhead) + 6);
}

INSTANTIATE_TEST_SUITE_P(Transfer, RangeStall, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "curl" : "builtin"); });

// A server that stops sending, before its head or at a random point of the body: the direct
// client gives up after its read timeout (1 second here; the launcher's own limits are 15, 180
// and 45 seconds, too long for a test) and the server sees the connection closed.
TEST(StallFaults, ClientGivesUpAfterItsTimeout) {
  const std::string body = random_bytes(300000, 7);
  for (int run = 0; run < run_count(3); ++run) {
    const std::uint32_t seed = 4000 + run;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    ServeFault stall;
    stall.kind = Kind::stall;
    stall.offset = run == 0 ? 0 : rng() % body.size();
    stall.stall_ms = 20000;
    FixtureServer server;
    ServeOptions o;
    o.fault = [stall](const FixtureRequest&, int) { return stall; };
    server.serve_bytes("/c.zip", body, o);
    HttpRequest req;
    req.url = server.url("/c.zip");
    req.timeout_seconds = 1;
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_THROW(http_open(req)->read_all(), NetworkError);
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::seconds(5));
  }
}

// The real executable against the same faults, a few runs each (the retry pauses are real here).
struct EndToEndFault {
  const char* name;
  bool large;  // over 4 MiB: ranged download with the curl tool on the search path
  bool send_content_length;
  int faulted_downloads;  // the first n package downloads (or range requests) misbehave
  Kind kind;
  bool expect_update;
};

void PrintTo(const EndToEndFault& c, std::ostream* os) { *os << c.name; }

class ExecutableNetworkFaults : public ::testing::TestWithParam<EndToEndFault> {};

TEST_P(ExecutableNetworkFaults, EndsWithAWorkingClient) {
  const EndToEndFault c = GetParam();
  TempDir tmp;
  FixtureServer server;
  const fs::path root = tmp.path() / "app" / "BrelliumCalc";
  make_client(root, kOldVersion, server.url());
  fs::copy_file(fs::path(BRELLIUM_BIN_DIR) / "brellium_launcher", root / "brellium_launcher");
  ClientShape shape;
  if (c.large) {
    shape.data_files = 5;
    shape.data_file_size = 1024 * 1024;
  }
  make_client(tmp.path() / "new", kNewVersion, server.url(), shape);
  Package p = make_package(tmp.path() / "new", tmp.path() / "out");
  NothingLost guard(tmp.path(), root);

  std::mt19937 rng(5000 + static_cast<std::uint32_t>(c.faulted_downloads) * 17 + (c.large ? 1 : 0));
  auto count = std::make_shared<std::atomic<int>>(0);
  ServeOptions o;
  o.send_content_length = c.send_content_length;
  if (!c.send_content_length) o.accept_ranges = "";
  const std::uint64_t size = p.zip_bytes.size();
  ServeFault fault;
  fault.kind = c.kind;
  fault.offset = c.kind == Kind::status ? 0 : size / 4 + rng() % (size / 2);
  o.fault = [c, count, fault](const FixtureRequest& req, int) {
    const std::string range = req.header("range");
    if (req.method != "GET" || range == "bytes=0-0") return ServeFault{};
    if ((*count)++ >= c.faulted_downloads) return ServeFault{};
    ServeFault f = fault;
    if (!range.empty()) f.offset = f.offset % 524288;
    return f;
  };
  server.serve_bytes("/files/c.zip", p.zip_bytes, o);
  server.serve_json("/api/app/version", version_response(kNewVersion, "files/c.zip", p.sha256));

  ProcessOutcome r = run_process({(root / "brellium_launcher").string()},
                                 launcher_options({{"BRELLIUM_LAUNCHER_SKIP_POST_RUN_UPDATE", "1"}}, tmp.path()));
  EXPECT_EQ(r.exit_status, 0) << r.output;
  const RootCheck check = check_root(root);
  EXPECT_EQ(check.state, c.expect_update ? RootState::new_client : RootState::old_client) << check.detail;
  EXPECT_EQ(started_client(r.output), c.expect_update ? kNewVersion : kOldVersion) << r.output;
  EXPECT_NE(r.output.find("client consistent"), std::string::npos) << r.output;
  EXPECT_FALSE(fs::exists(root / ".launcher" / "staging"));
  guard.expect_nothing_lost(c.name);
  Tally t;
  t.add(check.state);
  report(std::string("executable_") + c.name, t);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ExecutableNetworkFaults,
    ::testing::Values(EndToEndFault{"cut_once", false, true, 1, Kind::cut, true},
                      EndToEndFault{"short_body_once", false, true, 1, Kind::short_body, true},
                      EndToEndFault{"errors_twice", false, true, 2, Kind::status, true},
                      EndToEndFault{"errors_always", false, true, 1000, Kind::status, false},
                      EndToEndFault{"cut_without_length", false, false, 1, Kind::short_body, false},
                      EndToEndFault{"ranges_cut", true, true, 6, Kind::cut, true},
                      EndToEndFault{"whole_body_for_every_range", true, true, 1000, Kind::whole_for_range, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brellium::fault_matrix
