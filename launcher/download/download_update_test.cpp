#include "launcher/download/download_update.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>

#include "launcher/base/errors.h"
#include "launcher/download/chunk_map.h"
#include "launcher/download/download_limits.h"
#include "launcher/download/download_test_support.h"
#include "launcher/download/sha256_file.h"
#include "tests/support/fixture_server.h"
#include "tests/support/stepped_clock.h"

namespace brellium {
namespace {

namespace fs = std::filesystem;
using testing::DownloadTest;
using testing::FixtureConnection;
using testing::FixtureRequest;
using testing::FixtureServer;
using testing::pattern_bytes;
using testing::ServeOptions;
using testing::slurp;
using testing::write_file;

// Plain substring search; an empty `part` is found in every text, so a case with an empty
// expectation would check nothing.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class DriverTest : public DownloadTest {
 protected:
  fs::path dir() const { return root.path() / ".launcher" / "downloads"; }
  fs::path target() const { return dir() / "brellium_client_1.2.0.zip"; }
  std::string failure_of(const std::vector<std::string>& urls) {
    try {
      download_update({.urls = urls, .target = target()}, context());
    } catch (const LauncherError& e) {
      return e.what();
    }
    return "no failure";
  }
  FixtureServer server;
};

TEST_F(DriverTest, BlankAddressListFailsAtOnce) {
  EXPECT_EQ(failure_of({}), "download_url is empty");
  // Besides ASCII blanks, the list holds an ideographic space, an em space and a no-break space:
  // all must be trimmed away, leaving no address.
  EXPECT_EQ(failure_of({"", "  ", "\t\n", "\u3000", "\u2003\u00A0"}), "download_url is empty");
  // The empty list is refused before the attempt loop, so there is no progress text, pause or
  // attempt line.
  EXPECT_TRUE(progress.empty());
  EXPECT_TRUE(pauses.empty());
  EXPECT_FALSE(contains(log_text(), "Download attempt"));
}

// The download directory's free space bounds each way of downloading, before a byte is written
// where the size is known: a ranged download needs room for its parts and the joined file, a
// whole file for its announced length, and a body without a length stops at the free space.
TEST_F(DriverTest, APackageThatDoesNotFitInTheFreeSpaceIsRefused) {
  struct Case {
    const char* name;
    std::size_t size;
    bool send_length;
    std::uint64_t free;
    std::string failure;  // "": downloaded
  };
  // The smallest size that may go in parallel, so these cases take the ranged way and need room
  // for two copies.
  const std::size_t big = DOWNLOAD_PARALLEL_MIN_SIZE;
  const std::string big_text = std::to_string(big);
  // The ranged cases sit on either side of the bound: 2 * big / 2 is exactly big and fits, while
  // (2 * big - 1) / 2 rounds down to big - 1 and is refused. Without a length the limit is the
  // 99999 bytes free, and the 100000th byte breaks it.
  const Case cases[] = {
      {"ranged, room for both", big, true, 2 * big, ""},
      {"ranged, room for one copy", big, true, 2 * big - 1,
       "package of " + big_text + " bytes does not fit in the free space (" + std::to_string(2 * big - 1) + " bytes)"},
      {"whole file", 100000, true, 99999, "package of 100000 bytes does not fit in the free space (99999 bytes)"},
      {"whole file without a length", 100000, false, 99999, "download does not fit in the free space (99999 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A target left by an earlier case would spoil the check that a refused package leaves none.
    fs::remove_all(dir());
    env.free = c.free;
    ServeOptions options;
    options.send_content_length = c.send_length;
    const std::string body = pattern_bytes(c.size);
    server.serve_bytes("/p.zip", body, options);
    const std::string failure = failure_of({server.url("/p.zip")});
    if (c.failure.empty()) {
      EXPECT_EQ(failure, "no failure");
      EXPECT_EQ(slurp(target()), body);
    } else {
      // Lack of space is an ordinary failure of an attempt, so it is retried until the three
      // attempts are used up.
      EXPECT_EQ(failure, "download failed after 3 attempts: " + c.failure);
      EXPECT_FALSE(fs::exists(target()));
    }
  }
}

TEST_F(DriverTest, TargetDirectoryThatCannotBeCreatedIsNotRetried) {
  // A plain file takes the place of the target's directory, so create_directories must fail.
  write_file(root.path() / "blocker", "a file");
  EXPECT_THROW(download_update(server.url("/p.zip"), root.path() / "blocker" / "p.zip", context()), IoError);
  // The directory is created before any address is contacted, so the server must have seen
  // nothing.
  EXPECT_TRUE(server.requests().empty());
}

// The addresses take turns: after a failed attempt the next address is tried before the same one
// again, with the pauses between the turns.
TEST_F(DriverTest, TwoBadAddressesTakeTurnsForSixNumberedAttemptsWithPausesBetweenTheTurns) {
  const std::string a = server.url("/a.zip"), b = server.url("/b.zip");
  std::string failure = failure_of({" " + a + " ", "", b});
  EXPECT_EQ(failure.rfind("download failed after 6 attempts: ", 0), 0u) << failure;
  EXPECT_TRUE(contains(failure, "404")) << failure;
  EXPECT_EQ(pauses, (std::vector<double>{2, 4}));
  std::vector<std::string> attempts;
  for (const auto& t : progress)
    if (contains(t, "次")) attempts.push_back(t);
  ASSERT_EQ(attempts.size(), 6u);
  EXPECT_EQ(attempts[0], "正在下载安装包（第 1/6 次），请不要关闭软件。");
  EXPECT_EQ(attempts[5], "正在下载安装包（第 6/6 次），请不要关闭软件。");
  std::string log = log_text();
  for (int i = 1; i <= 6; ++i) {
    const std::string line = "] Download attempt " + std::to_string(i) + "/6: " + (i % 2 ? a : b) + "\n";
    EXPECT_TRUE(contains(log, line)) << line << log;
  }
  EXPECT_TRUE(contains(log, "] Download attempt 6 failed: HTTP Error 404")) << log;
  EXPECT_EQ(server.requests_for("/a.zip").size(), 3u * 3u);  // HEAD, range probe, whole file
  EXPECT_TRUE(fs::is_empty(dir()));
}

TEST_F(DriverTest, AMirrorIsTriedRightAfterTheFirstAddressFails) {
  const std::string body = pattern_bytes(300000);
  server.serve_bytes("/mirror.zip", body);
  write_file(target(), "old package");
  download_update({.urls = {server.url("/gone.zip"), server.url("/mirror.zip")}, .target = target()}, context());
  EXPECT_TRUE(slurp(target()) == body);
  EXPECT_TRUE(pauses.empty());
  EXPECT_EQ(std::vector<std::string>{target().filename().string()}, files_in(dir()));
  std::string log = log_text();
  EXPECT_TRUE(contains(log, "Download attempt 2/6: " + server.url("/mirror.zip")));
  EXPECT_TRUE(contains(log, "Download attempt 1 failed: "));
  EXPECT_FALSE(contains(log, "Download attempt 2 failed"));
}

// A whole-file body cut short (dropped, or closed early) fails the attempt; the next one starts
// from an empty ".part" file.
TEST_F(DriverTest, TruncatedWholeFileBodiesAreRetried) {
  // Counts whole-file GETs only, since the handler answers HEAD and range requests before it.
  // Atomic because the server's handler runs while the test's thread is busy downloading.
  std::atomic<int> gets{0};
  const std::string body = pattern_bytes(2000);
  server.route("/p.zip", [&](const FixtureRequest& req, FixtureConnection& conn) {
    // Refusing both HEAD and ranges rules out the parallel way, so each attempt ends in a
    // whole-file GET.
    if (req.method == "HEAD") return conn.respond(405, {}, "");
    if (!req.header("range").empty()) return conn.respond(416, {}, "");
    int n = ++gets;
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 2000\r\nConnection: close\r\n\r\n";
    // The first body breaks off after 700 of 2000 bytes, the second closes just one byte short. No
    // expected size is set, so the size check after the download is skipped and the failure must
    // come from reading the body itself.
    if (n == 1) {
      conn.write(head + body.substr(0, 700));
      conn.drop();
    } else if (n == 2) {
      conn.write(head + body.substr(0, 1999));
    } else {
      conn.respond(200, {}, body);
    }
  });
  download_update(server.url("/p.zip"), target(), context());
  EXPECT_EQ(gets.load(), 3);
  // Exact equality also shows that no bytes of the two short bodies remained in front of the
  // third.
  EXPECT_TRUE(slurp(target()) == body);
  EXPECT_EQ(pauses, (std::vector<double>{2, 4}));
  EXPECT_EQ(files_in(dir()).size(), 1u);
}

// When a server qualifies for ranges and then fails them, the attempt has to fail. Falling back
// would hide this, as the whole file is served correctly here and the download would succeed.
TEST_F(DriverTest, RangesAnnouncedButAlwaysFailingNeverFallBackToWholeFile) {
  const std::string body = pattern_bytes(4194304);
  server.route("/p.zip", [&](const FixtureRequest& req, FixtureConnection& conn) {
    // HEAD announces ranges and 4194304 bytes, which is enough to start the parallel way. The cast
    // drops the result of write, as the handler returns nothing.
    if (req.method == "HEAD")
      return (void)conn.write("HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Length: 4194304\r\n\r\n");
    if (req.header("range").empty()) return conn.respond(200, {}, body);
    conn.respond(500, {}, "");
  });
  std::string failure = failure_of({server.url("/p.zip")});
  EXPECT_EQ(failure.rfind("download failed after 3 attempts: ", 0), 0u) << failure;
  EXPECT_TRUE(contains(failure, "500")) << failure;
  int heads = 0;
  for (const auto& r : server.requests_for("/p.zip")) {
    EXPECT_FALSE(r.method == "GET" && r.header("range").empty()) << "whole-file request sent";
    heads += r.method == "HEAD";
  }
  // One HEAD per attempt: whether the server qualifies is asked anew each time, not remembered.
  EXPECT_EQ(heads, 3);
  // The parallel way announces itself once per attempt, before any byte has come; 4194304 /
  // 1048576 gives the 4.0.
  EXPECT_EQ(std::count(progress.begin(), progress.end(), "正在并发下载安装包：0.0/4.0 MB。"), 3);
  EXPECT_TRUE(fs::is_empty(dir()));
}

// With the size the (signed) version response names, no server can make the launcher receive
// more than that: an endless body stops one byte past it, another announced length or total ends
// the attempt before the body, and a package of another size is never kept.
TEST_F(DriverTest, TheNamedSizeBoundsEveryAttempt) {
  const std::uint64_t size = 100000;
  const std::string package = pattern_bytes(size);
  struct Case {
    const char* what;
    std::function<void(const FixtureRequest&, FixtureConnection&)> serve;
    std::uint64_t named;
    const char* failure;  // nullptr: the package arrives
  };
  std::atomic<std::uint64_t> sent{0};
  auto endless = [&](const FixtureRequest& req, FixtureConnection& conn) {
    if (req.method == "HEAD" || !req.header("range").empty()) return conn.respond(404, {}, "");
    if (!conn.write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")) return;
    const std::string block(65536, 'x');
    for (int i = 0; i < 2400 && conn.write(block); ++i) sent += block.size();  // up to 150 MiB
  };
  const std::string large = pattern_bytes(5 * 1048576);
  const Case cases[] = {
      {"the named size",
       [&](const FixtureRequest& r, FixtureConnection& c) { c.respond(200, {}, r.method == "HEAD" ? "" : package); },
       size, nullptr},
      {"an endless body without a length", endless, size,
       "package size mismatch: the version response names 100000 bytes, the server sends more than that"},
      {"another announced length",
       [&](const FixtureRequest& r, FixtureConnection& c) {
         if (!r.header("range").empty()) return c.respond(404, {}, "");
         c.respond(200, {}, r.method == "HEAD" ? "" : package + package);
       },
       size, "package size mismatch: the version response names 100000 bytes, the server announces 200000"},
      {"a short body without a length",
       [&](const FixtureRequest& r, FixtureConnection& c) {
         if (r.method == "HEAD" || !r.header("range").empty()) return c.respond(404, {}, "");
         c.write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + package.substr(0, 50000));
       },
       size, "package size mismatch: the version response names 100000 bytes, the server sends 50000"},
      {"ranges with another total",
       [&](const FixtureRequest& r, FixtureConnection& c) {
         if (r.method == "HEAD")
           return (void)c.write("HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Length: 5242880\r\n\r\n");
         if (r.header("range") == "bytes=0-0")
           return c.respond(206, {{"Content-Range", "bytes 0-0/5242880"}}, large.substr(0, 1));
         c.respond(200, {}, large);
       },
       4 * 1048576 + 1,
       "package size mismatch: the version response names 4194305 bytes, the server announces 5242880"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server.clear_requests();
    server.route("/p.zip", c.serve);
    sent = 0;
    fs::remove_all(dir());
    std::string failure = "no failure";
    try {
      download_update({.urls = {server.url("/p.zip")}, .target = target(), .expected_size = c.named}, context());
    } catch (const LauncherError& e) {
      failure = e.what();
    }
    if (c.failure == nullptr) {
      EXPECT_EQ(failure, "no failure");
      EXPECT_EQ(fs::file_size(target()), size);
      continue;
    }
    EXPECT_EQ(failure, std::string("download failed after 3 attempts: ") + c.failure) << "is the failure";
    EXPECT_FALSE(fs::exists(target()));
    EXPECT_TRUE(fs::is_empty(dir()));
    // What the launcher read of each attempt's body (the server may have sent more into the socket).
    EXPECT_TRUE(contains(log_text(), c.failure)) << log_text();
    for (const auto& r : server.requests_for("/p.zip")) {
      if (r.header("range").empty() || r.header("range") == "bytes=0-0") continue;
      ADD_FAILURE() << "a range was requested: " << r.header("range");
    }
    // The endless body: 150 MiB per attempt before; now the server gets rid of what the socket
    // buffers take beyond the 100,001 bytes read.
    if (sent.load() > 0) {
      std::printf("[bounds] %s: %llu bytes written by the server over 3 attempts\n", c.what,
                  static_cast<unsigned long long>(sent.load()));
      EXPECT_LT(sent.load(), 3u * (size + 8 * 1048576));
    }
  }
}

TEST_F(DriverTest, AnyKindOfFailureInsideAnAttemptIsCaughtAndRetried) {
  server.serve_bytes("/p.zip", "x");
  // The sink throws an int from the first text of each attempt, before any request is made. Only a
  // handler that catches everything turns this into a failed attempt with the text "unknown
  // failure".
  progress_texts.throw_on_call = true;
  EXPECT_EQ(failure_of({server.url("/p.zip")}), "download failed after 3 attempts: unknown failure");
  EXPECT_TRUE(contains(log_text(), "Download attempt 3 failed: unknown failure"));
}

// Servers that make no real progress hold the download only for the budget, whatever the number
// of addresses, while a slow but working one completes. Short limits (window 0.5 s, budget 3 s)
// on an injected clock that moves 1/8 s each time the download services the window (which every
// wait does at least every 50 ms), and the servers keep their pace on that clock: no case waits
// for a limit, and no outcome hangs on the speed of the machine. Pauses recorded.
TEST_F(DriverTest, ServersWithoutProgressHoldTheDownloadOnlyForTheBudget) {
  constexpr double BUDGET = 3;
  const auto clock = use_stepped_clock(1.0 / 8);
  env.limit_values.floor_window_seconds = 0.5;
  env.limit_values.idle_budget_seconds = BUDGET;
  env.limit_values.probe_timeout_seconds = 10;
  env.limit_values.read_timeout_seconds = 10;
  const std::string small = pattern_bytes(96 * 1024);
  const std::string large = pattern_bytes(4 * 1024 * 1024);
  const std::string slow_body = pattern_bytes(256 * 1024);  // 5 s at its pace, longer than the budget
  // Accepts and never answers (until the client gives up, at most a minute).
  server.route("/silent.zip", [](const FixtureRequest&, FixtureConnection& conn) {
    for (int i = 0; i < 60000 && !conn.peer_gone(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  ServeOptions drip;
  drip.accept_ranges = "";
  drip.bytes_per_second = 200;
  drip.pace = clock;
  server.serve_bytes("/drip.zip", small, drip);
  ServeOptions ranged_drip;
  ranged_drip.bytes_per_second = 200;  // every range request, per connection
  ranged_drip.pace = clock;
  server.serve_bytes("/ranged_drip.zip", large, ranged_drip);
  ServeOptions slow;
  slow.accept_ranges = "";
  slow.bytes_per_second = 50 * 1024;  // a slow but working network: 25 KiB per window, the floor asks 2 KiB
  slow.pace = clock;
  server.serve_bytes("/slow.zip", slow_body, slow);

  struct Case {
    const char* name;
    std::vector<std::string> paths;
    const char* failure;            // the failure's start; "" for success
    std::vector<std::string> logs;  // lines the log must hold
  };
  const std::vector<Case> cases = {
      // The one address gets the whole budget (the probe is the first to find it used up).
      {"one silent address",
       {"/silent.zip"},
       "download failed after 1 attempts: no download progress for ",
       {"] Download HEAD probe skipped: no download progress for 3 s\n",
        "] Download stopped: attempts without progress took 3 s\n"}},
      // Each address gets its attempt, with a share of the budget.
      {"eight silent addresses",
       std::vector<std::string>(8, "/silent.zip"),
       "download failed after 8 attempts: no download progress for ",
       {"] Download attempt 8/24: ", "] Download stopped: "}},
      // The floor ends each attempt after a window, the budget the third.
      {"a drip, whole file",
       {"/drip.zip", "/drip.zip"},
       "download failed after 3 attempts: no download progress for 3 s",
       {"] Download attempt 1 failed: download slower than 4096 bytes/s for 0.5 s\n",
        "] Download attempt 2 failed: download slower than 4096 bytes/s for 0.5 s\n", "] Download stopped: "}},
      {"a drip, built-in ranges",
       {"/ranged_drip.zip", "/ranged_drip.zip"},
       "download failed after ",
       {"] Download stopped: "}},
      {"slow but working", {"/slow.zip"}, "", {"] Download attempt 1/3: "}},
      // Last: the curl tool on the search path from here on.
      {"a drip, curl ranges",
       {"/ranged_drip.zip", "/ranged_drip.zip"},
       "download failed after ",
       {"] Download stopped: "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "a drip, curl ranges") use_real_curl();
    fs::remove_all(root.path() / ".launcher");
    pauses.clear();
    std::vector<std::string> urls;
    for (const auto& path : c.paths) urls.push_back(server.url(path));
    const double started = clock->now();
    const std::string failure = failure_of(urls);
    const double held = clock->now() - started;
    const std::string log = log_text();
    if (*c.failure) {
      EXPECT_EQ(failure.rfind(c.failure, 0), 0u) << failure;
      // The budget counts the time without progress; past it only the windows of attempts that made
      // a little and each attempt's last requests.
      EXPECT_LT(held, BUDGET + 2) << log;
      EXPECT_FALSE(fs::exists(target()));
    } else {
      EXPECT_EQ(failure, "no failure") << log;
      EXPECT_TRUE(slurp(target()) == slow_body);
      EXPECT_GT(held, BUDGET) << "a transfer within the budget proves nothing here";
    }
    for (const auto& line : c.logs) EXPECT_TRUE(contains(log, line)) << line << "\n" << log;
    EXPECT_TRUE(files_in(dir()).size() <= 1u);  // no part or .part file left
    std::printf("[bounds] %s: %s after %.2f s (injected clock)\n", c.name, *c.failure ? failure.c_str() : "downloaded",
                held);
  }
}

// A primary that never answers, or answers 503 slowly, never hides a working mirror, and every
// address gets an attempt within the budget. On a clock that moves 1/8 s each time the download
// services its window (every 50 ms while a server is silent), with short limits: each case's
// budget is as short as its point allows, the eight silent addresses' the longest, since what they
// leave the mirror (the least share, 1/12 of the budget) must outlast the 7 services that a
// working server's probes and first bytes take. The slow server answers after 14/120 of its
// case's budget, as 14 s are of the product's 120 s.
TEST_F(DriverTest, ADeadOrSlowlyFailingAddressNeverHidesAWorkingMirror) {
  const auto clock = use_stepped_clock(1.0 / 8);
  env.limit_values.floor_window_seconds = 0.5;
  env.limit_values.probe_timeout_seconds = 10;
  env.limit_values.read_timeout_seconds = 10;
  constexpr double SLOW_503_BUDGET = 12;
  // Accepts and never answers (until the client gives up, at most a minute).
  server.route("/silent.zip", [](const FixtureRequest&, FixtureConnection& conn) {
    for (int i = 0; i < 60000 && !conn.peer_gone(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  // Answers on the clock, so a step returns only once the answer that is due has been sent.
  server.route("/slow503.zip", [clock](const FixtureRequest&, FixtureConnection& conn) {
    const int id = clock->start_response();
    const double begin = clock->now();
    while (clock->now() - begin < SLOW_503_BUDGET * 14 / 120 && !conn.peer_gone()) clock->wait_for_step(id);
    conn.respond(503, {}, "busy");
    clock->end_response(id);
  });
  const std::string body = pattern_bytes(300000);
  server.serve_bytes("/good.zip", body);

  struct Case {
    const char* name;
    std::vector<std::string> paths;
    double budget;
    int succeeds_at;  // the attempt that gets the package; 0: none does
    int attempts;     // the attempts made
  };
  const std::vector<std::string> eight_silent(8, "/silent.zip");
  std::vector<std::string> eight_then_good = eight_silent;
  eight_then_good.push_back("/good.zip");
  // clang-format off: one case per line reads best
  const Case cases[] = {
      {"a primary that never answers", {"/silent.zip", "/good.zip"}, 3, 2, 2},
      {"a primary that answers 503 slowly", {"/slow503.zip", "/good.zip"}, SLOW_503_BUDGET, 2, 2},
      {"eight that never answer, then a working mirror", eight_then_good, 15, 9, 9},
      {"three that never answer", {"/silent.zip", "/silent.zip", "/silent.zip"}, 3, 0, 3},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env.limit_values.idle_budget_seconds = c.budget;
    fs::remove_all(root.path() / ".launcher");
    server.clear_requests();
    std::vector<std::string> urls;
    // Distinct addresses (a query apart), so each one's requests can be counted.
    for (std::size_t k = 0; k < c.paths.size(); ++k) urls.push_back(server.url(c.paths[k] + "?a=" + std::to_string(k)));
    const double started = clock->now();
    const std::string failure = failure_of(urls);
    const double waited = clock->now() - started;
    const std::string log = log_text();
    if (c.succeeds_at) {
      EXPECT_EQ(failure, "no failure") << log;
      EXPECT_TRUE(slurp(target()) == body);
      EXPECT_TRUE(contains(log, "Download attempt " + std::to_string(c.succeeds_at) + "/" +
                                    std::to_string(3 * c.paths.size()) + ": " + urls.back()))
          << log;
    } else {
      EXPECT_EQ(failure.rfind("download failed after " + std::to_string(c.attempts) + " attempts: ", 0), 0u) << failure;
    }
    // Every address was asked, and the user waited no longer than the budget (plus a few services).
    std::vector<std::size_t> asked(urls.size(), 0);
    for (const auto& r : server.requests())
      for (std::size_t k = 0; k < urls.size(); ++k) asked[k] += r.query == "a=" + std::to_string(k);
    for (std::size_t k = 0; k < urls.size(); ++k) EXPECT_GT(asked[k], 0u) << "address " << k << " never asked";
    EXPECT_LT(waited, c.budget + 1) << log;
    EXPECT_FALSE(contains(log, "Download attempt " + std::to_string(c.attempts + 1) + "/")) << log;
    std::printf("[bounds] %s: %s after %.2f s of a %g s budget (injected clock)\n", c.name,
                c.succeeds_at ? "downloaded" : "failed", waited, c.budget);
  }
}

// A package dripped just above the floor held the start for its size / 4,096 s (about 14 h for
// 194 MiB). The download is cut short at its limit (here the 5 min minimum, for 8 MiB), the window
// says so, what arrived stays, and the next start fetches only the rest. The product's limits, on
// a clock that moves a step each time the download services its window, the server's pace kept on
// that clock. A whole file services it after each read, so a step's bytes must fit one read (1 s:
// 5 KiB); the ranges' main thread every 50 ms, so its steps are longer (5 s, 60 of them).
TEST_F(DriverTest, ADownloadPastItsTimeLimitIsCutShortAndTheNextStartResumesIt) {
  const std::string body = pattern_bytes(8 << 20);
  ChunkMap map;
  map.package_size = body.size();
  map.package_sha256 = sha256_bytes(body.data(), body.size());
  map.chunks = chunk_bytes(body);
  const std::string map_bytes = serialize_chunk_map(map);
  server.serve_bytes("/p.zip.chunks", map_bytes);
  const ChunkMapOffer offer{server.url("/p.zip.chunks"), digest_hex(sha256_bytes(map_bytes.data(), map_bytes.size())),
                            digest_hex(map.package_sha256)};
  struct Case {
    const char* name;
    bool ranges;
    std::uint64_t bytes_per_second;  // per connection, on the injected clock
    double step;                     // seconds
  };
  const Case cases[] = {
      {"whole file at 5 KiB/s", false, 5 * 1024, 1},
      {"12 ranges at 500 B/s each", true, 500, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root.path() / ".launcher");
    pauses.clear();
    progress.clear();
    const auto clock = use_stepped_clock(c.step);
    ServeOptions drip;
    drip.bytes_per_second = c.bytes_per_second;
    drip.pace = clock;
    if (!c.ranges) {
      drip.accept_ranges = "";
      drip.honour_ranges = false;
    }
    server.serve_bytes("/p.zip", body, drip);
    const DownloadRequest first{
        .urls = {server.url("/p.zip")}, .target = target(), .expected_size = body.size(), .chunk_map = offer};
    const double started = clock->now();
    std::string failure = "no failure";
    try {
      download_update(first, context());
    } catch (const LauncherError& e) {
      failure = e.what();
    }
    const double held = clock->now() - started;
    EXPECT_EQ(failure, "download failed after 1 attempts: download not complete after 300 s");
    EXPECT_GE(held, 300);
    EXPECT_LT(held, 320);
    EXPECT_TRUE(contains(log_text(),
                         "Download stopped: not complete after 300 s, the limit for this package; what "
                         "arrived is kept for the next start"))
        << log_text();
    EXPECT_EQ(progress.back(), "网络较慢，本次更新未能下载完成，已下载的部分将在下次启动时继续。");
    EXPECT_EQ(pauses, std::vector<double>{3});
    EXPECT_FALSE(fs::exists(target()));
    std::uint64_t kept = 0;
    for (const auto& name : files_in(dir())) kept += fs::file_size(dir() / name);
    EXPECT_GT(kept, 512u * 1024) << "what arrived was kept";

    // The next start, the server at full speed: only what is missing travels.
    fs::remove(paths.log_file);
    server.serve_bytes("/p.zip", body);
    server.clear_requests();
    download_update(first, context());
    EXPECT_TRUE(slurp(target()) == body);
    const std::string log = log_text();
    EXPECT_TRUE(contains(log, "chunks reused from the interrupted download)")) << log;
    std::uint64_t fetched = 0;
    for (const auto& r : server.requests_for("/p.zip")) {
      const std::string range = r.header("range");
      if (r.method != "GET" || range.empty() || range == "bytes=0-0") continue;
      const auto dash = range.find('-');
      fetched += std::stoull(range.substr(dash + 1)) - std::stoull(range.substr(6, dash - 6)) + 1;
    }
    // Each cut part loses its last, incomplete chunk; the rest of what arrived is not fetched again.
    EXPECT_LT(fetched, body.size() - 512 * 1024);
    EXPECT_EQ(files_in(dir()), std::vector<std::string>{target().filename().string()});
    std::printf("[bounds] cut short (%s): %.1f s held, %llu bytes kept, %llu of %zu bytes fetched at the next start\n",
                c.name, held, static_cast<unsigned long long>(kept), static_cast<unsigned long long>(fetched),
                body.size());
  }
}

// Calls the whole-file download directly, without attempts, meter or rename, so its result stays
// in the temporary file.
class SingleDownloadTest : public DownloadTest {
 protected:
  fs::path temp() const { return root.path() / "p.zip.part"; }
  // A clock that moves `step` seconds per reading.
  void clock_step(double step) {
    // The first reading gives 0, the next `step`, then twice that. With no meter in the context,
    // the clock is read once per block, so `readings` is also the number of blocks.
    env.clock = [this, step] { return step * readings++; };
  }
  int readings = 0;
  FixtureServer server;
  // Slightly more than 3 MiB, so the body takes several reads and the last block is a short one.
  const std::string body = pattern_bytes(3 * 1048576 + 5);
};

TEST_F(SingleDownloadTest, ReportsDoneAndTotalOnlyWhenLengthIsKnown) {
  struct Case {
    bool send_length;
    std::string last;
  };
  const Case cases[] = {
      {true, "正在下载安装包：3.0/3.0 MB，慢网环境会多等一会。"},
      {false, "正在下载安装包：3.0 MB，慢网环境会多等一会。"},
  };
  for (const auto& c : cases) {
    progress.clear();
    ServeOptions o;
    o.send_content_length = c.send_length;
    server.serve_bytes("/p.zip", body, o);
    // A full second per block exceeds the half-second interval, so each block reports and the last
    // text shows the final size. `readings` runs on into the second case, which is harmless
    // because only differences count.
    clock_step(1.0);
    _single_download_update(server.url("/p.zip"), temp(), context());
    EXPECT_TRUE(slurp(temp()) == body);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), c.last);
    auto reqs = server.requests_for("/p.zip");
    EXPECT_EQ(reqs.back().header("user-agent"), "BrelliumCalcLauncher/1.0");
    // No Range header: the request asks for the whole file.
    EXPECT_EQ(reqs.back().header("range"), "");
    server.clear_requests();
  }
}

TEST_F(SingleDownloadTest, StatusAtMostEveryHalfSecondFirstBlockAlways) {
  server.serve_bytes("/p.zip", body);
  clock_step(0.0);  // time stands still: only the first block reports
  _single_download_update(server.url("/p.zip"), temp(), context());
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_TRUE(progress[0].rfind("正在下载安装包：", 0) == 0 && contains(progress[0], "/3.0 MB，")) << progress[0];

  progress.clear();
  // Back to 0, because the check below uses the count as the number of blocks in this run.
  readings = 0;
  clock_step(0.3);  // every second block is half a second or more after the last text
  _single_download_update(server.url("/p.zip"), temp(), context());
  // Texts come at 0, 0.6, 1.2 and so on, that is for blocks 1, 3 and 5: five blocks give (5 + 1) /
  // 2 = 3 texts. The number of blocks is taken from the run, since a read may return less than was
  // asked for.
  EXPECT_EQ(progress.size(), static_cast<std::size_t>((readings + 1) / 2)) << readings << " blocks";
}

TEST(Sha256File, DigestsFilesOfAnySize) {
  testing::TempDir dir;
  const std::pair<std::string, std::string> known[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const auto& [bytes, digest] : known) {
    write_file(dir.path() / "f", bytes);
    EXPECT_EQ(sha256_file(dir.path() / "f"), digest);
  }
  // Across block boundaries, checked against the system's sha256sum.
  write_file(dir.path() / "big", pattern_bytes(2 * 1048576 + 17));
  // The single quotes protect blanks in the path; the path itself must not contain a single quote.
  std::string command = "sha256sum '" + (dir.path() / "big").string() + "'";
  FILE* p = ::popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  // Room for the 64 hex digits that open the output of sha256sum, plus a terminating zero.
  char line[65] = {};
  // Reading fewer than 64 characters means the command failed, and the test stops before
  // comparing.
  ASSERT_EQ(std::fread(line, 1, 64, p), 64u);
  ::pclose(p);
  EXPECT_EQ(sha256_file(dir.path() / "big"), std::string(line, 64));
  // A file that cannot be read must raise IoError rather than yield the digest of no bytes.
  EXPECT_THROW(sha256_file(dir.path() / "missing"), IoError);
}

}  // namespace
}  // namespace brellium
