/*
 * Drives the whole parallel download and the fetch of single ranges against a local fixture
 * server, writing real files under a test folder. The checks look past the returned value at the
 * requests the server received, the progress texts and the files left in the folder. Tests of the
 * external transfer tool build on the same fixture and put a scripted or real curl in place before
 * the call. The User-Agent seen by the server tells the two transports apart, since the built-in
 * client sends the launcher's own.
 */
#include "launcher/download/parallel_download.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "launcher/base/env.h"
#include "launcher/base/errors.h"
#include "launcher/download/download_test_support.h"
#include "launcher/download/range_transport.h"
#include "tests/support/fixture_server.h"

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
using testing::write_script;

// "bytes=a-b" -> (a, b)
std::pair<std::uint64_t, std::uint64_t> requested_range(const FixtureRequest& req) {
  // Drops the six characters of "bytes=", so "bytes=524288-1048575" gives (524288, 1048575). The
  // request must carry a Range with both ends: a value shorter than six characters makes substr
  // throw.
  std::string v = req.header("range").substr(6);
  auto dash = v.find('-');
  return {std::stoull(v.substr(0, dash)), std::stoull(v.substr(dash + 1))};
}

// The requests for parts, without the HEAD and the 0-0 range probe. A GET with no Range header is
// kept too, so an unexpected whole-file fetch would show up in the counts.
std::vector<FixtureRequest> range_gets(const FixtureServer& server, const std::string& path) {
  std::vector<FixtureRequest> out;
  for (const auto& r : server.requests_for(path))
    if (r.method == "GET" && r.header("range") != "bytes=0-0") out.push_back(r);
  return out;
}

// Part files are named after temp() and lie beside it in dir(), so listing that folder after a
// download shows both the joined file and any part left behind.
class ParallelTest : public DownloadTest {
 protected:
  fs::path dir() const { return root.path() / "dl"; }
  fs::path temp() const { return dir() / "pkg.zip.part"; }
  void SetUp() override {
    DownloadTest::SetUp();
    fs::create_directories(dir());
  }
  // Serves `body` with ranges; `behave` may answer a range request itself (returns true).
  void serve_ranges(const std::string& path, std::string body,
                    std::function<bool(std::uint64_t start, FixtureConnection&)> behave) {
    // The handler runs long after this function has returned, so it shares ownership of the body.
    // Copies of the handler then share one buffer, which matters with bodies of up to 20 MiB.
    auto data = std::make_shared<const std::string>(std::move(body));
    server.route(path, [data, behave](const FixtureRequest& req, FixtureConnection& conn) {
      // The probe needs both headers from HEAD, and the total here must equal the one in
      // Content-Range below, or the download would decline to use ranges.
      if (req.method == "HEAD") {
        conn.write("HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Length: " + std::to_string(data->size()) +
                   "\r\nConnection: close\r\n\r\n");
        return;
      }
      auto [start, end] = requested_range(req);
      // The range probe (0-0) is answered normally: the tests misbehave on the parts.
      if (behave && !(start == 0 && end == 0) && behave(start, conn)) return;
      // The end is inclusive, hence the + 1: 0-0 is one byte and 0-524287 is 524288 bytes.
      conn.respond(206,
                   {{"Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" +
                                          std::to_string(data->size())}},
                   data->substr(start, end - start + 1));
    });
  }
  FixtureServer server;
};

TEST_F(ParallelTest, BuiltInClientFetchesLargePackagesInRangesOnly) {
  struct Case {
    std::size_t size;
    bool parallel;
    std::size_t parts;
    std::string last_range;
  };
  // The sizes sit on the 4 MiB threshold: 4194304 is exactly 8 parts of 524288, one byte less
  // stays below the minimum, and one byte more needs a ninth part holding only byte 4194304.
  const Case cases[] = {
      {4194304, true, 8, "bytes=3670016-4194303"},
      {4194303, false, 0, ""},
      {4194305, true, 9, "bytes=4194304-4194304"},
  };
  for (const auto& c : cases) {
    server.clear_requests();
    progress.clear();
    // The file joined by the preceding case must go, or the check that a declined download creates
    // no file would find it.
    fs::remove(temp());
    const std::string body = pattern_bytes(c.size);
    server.serve_bytes("/p.zip", body);
    EXPECT_EQ(_parallel_download_update(server.url("/p.zip"), temp(), context()), c.parallel) << c.size;
    auto ranges = range_gets(server, "/p.zip");
    ASSERT_EQ(ranges.size(), c.parts) << c.size;
    if (!c.parallel) {
      // Declining must leave no trace, neither a target file nor a progress text.
      EXPECT_FALSE(fs::exists(temp()));
      EXPECT_TRUE(progress.empty());
      continue;
    }
    EXPECT_TRUE(slurp(temp()) == body) << c.size;
    std::vector<std::string> seen;
    for (const auto& r : ranges) {
      seen.push_back(r.header("range"));
      EXPECT_EQ(r.header("user-agent"), "BrelliumCalcLauncher/1.0");
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_NE(std::find(seen.begin(), seen.end(), c.last_range), seen.end());
    EXPECT_NE(std::find(seen.begin(), seen.end(), "bytes=0-524287"), seen.end());
    // One text at zero before the parts start and one for each finished part: 9 texts for 8 parts,
    // 10 for 9.
    ASSERT_EQ(progress.size(), c.parts + 1);
    // Both parallel sizes print as 4.0, because 4194305 / 1048576 rounds to it at one decimal.
    EXPECT_EQ(progress.front(), "正在并发下载安装包：0.0/4.0 MB。");
    EXPECT_EQ(progress.back(), "正在并发下载安装包：4.0/4.0 MB。");
    // Completion order: with 4194305 bytes the one-byte last part may well finish first.
    if (c.size == 4194304) EXPECT_EQ(progress[1], "正在并发下载安装包：0.5/4.0 MB。");
    EXPECT_EQ(files_in(dir()), std::vector<std::string>{"pkg.zip.part"});
  }
}

// What goes is decided by the prefix "pkg.zip.part.part-", whatever follows it, even a folder with
// contents. "pkg.zip.part.partial" lacks the hyphen and "other.zip" is another target, so both
// stay.
TEST_F(ParallelTest, LeftoverPartsGoBeforeAndAfterUnrelatedFilesStay) {
  const std::string body = pattern_bytes(4194304);
  server.serve_bytes("/p.zip", body);
  write_file(dir() / "pkg.zip.part.part-00003", "stale");
  // This download uses parts 00000 to 00007, so removing only its own part names would miss this
  // file.
  write_file(dir() / "pkg.zip.part.part-77", "stale");
  fs::create_directories(dir() / "pkg.zip.part.part-dir" / "x");
  write_file(dir() / "other.zip.part.part-00000", "keep");
  write_file(dir() / "pkg.zip.part.partial", "keep");
  EXPECT_TRUE(_parallel_download_update(server.url("/p.zip"), temp(), context()));
  EXPECT_TRUE(slurp(temp()) == body);
  EXPECT_EQ(files_in(dir()),
            (std::vector<std::string>{"other.zip.part.part-00000", "pkg.zip.part", "pkg.zip.part.partial"}));
}

// The first failure in completion order is raised, and only after every running part has ended;
// after it no further part starts (40 parts, 12 workers: only the first 12 are ever requested).
TEST_F(ParallelTest, FailingPartLetsTheRunningOnesFinishAndStartsNoMore) {
  // Counts the parts that were held up and then answered. The part that fails at once is not
  // counted, which is why the check below expects one less than the number requested.
  std::atomic<int> finished{0};
  serve_ranges("/p.zip", pattern_bytes(40 * 524288), [&](std::uint64_t start, FixtureConnection& conn) {
    // Part 3 fails while the others are still sleeping, so its 500 completes first. Part 0 fails
    // after 400 ms, and its 503 must not replace the error already recorded.
    if (start == 3 * 524288) {  // fails at once
      conn.respond(500, {}, "");
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(start == 0 ? 400 : 200));
    if (start == 0) {  // fails too, but later
      ++finished;
      conn.respond(503, {}, "");
      return true;
    }
    ++finished;
    return false;
  });
  try {
    _parallel_download_update(server.url("/p.zip"), temp(), context());
    FAIL() << "no failure";
  } catch (const NetworkError& e) {
    EXPECT_NE(std::string(e.what()).find("500"), std::string::npos) << e.what();
  }
  const int requested = static_cast<int>(range_gets(server, "/p.zip").size());
  // An upper bound rather than an exact count, since how many parts have started when the first
  // failure arrives depends on thread timing.
  EXPECT_LE(requested, 12);
  EXPECT_EQ(finished.load(), requested - 1);  // every part that started ran to its end
  EXPECT_TRUE(files_in(dir()).empty());
}

TEST_F(ParallelTest, NoMoreThanTwelveRangesInFlight) {
  std::atomic<int> in_flight{0}, peak{0};
  serve_ranges("/p.zip", pattern_bytes(20 * 524288), [&](std::uint64_t, FixtureConnection&) {
    int now = ++in_flight;
    int seen = peak.load();
    // Raises the peak to this thread's count. A failed exchange reloads `seen`, so the loop ends
    // as soon as another thread has stored a value at least as high.
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    // Holding each request for a while makes the workers overlap, so the peak reflects how many
    // run together.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Counted down before the answer goes out: a worker gets its next part only after this one is
    // answered, so one worker is never counted twice.
    --in_flight;
    return false;
  });
  EXPECT_TRUE(_parallel_download_update(server.url("/p.zip"), temp(), context()));
  EXPECT_LE(peak.load(), 12);
  // Half the limit is enough to show that parts run in parallel, without requiring all twelve to
  // overlap on a slow machine.
  EXPECT_GE(peak.load(), 6);
  EXPECT_EQ(progress.size(), 21u);
}

TEST_F(ParallelTest, BuiltInClientRangeFailures) {
  struct Case {
    const char* name;
    std::function<void(FixtureConnection&)> answer;
    std::string message;  // exact text of a LauncherError, or "" for a NetworkError
  };
  // Each case asks for bytes 0-99, so 100 are expected. The 200 answer carries exactly 100 bytes,
  // which leaves the status as the only sign that the range was not honoured.
  const Case cases[] = {
      {"200 instead of 206", [](FixtureConnection& c) { c.respond(200, {}, std::string(100, 'x')); },
       "range request returned HTTP 200"},
      {"short 206", [](FixtureConnection& c) { c.respond(206, {}, std::string(10, 'x')); },
       "range part size mismatch: expected 100, got 10"},
      {"long 206", [](FixtureConnection& c) { c.respond(206, {}, std::string(150, 'x')); },
       "range part size mismatch: expected 100, got more than 100"},
      {"dropped mid-body",
       [](FixtureConnection& c) {
         c.write("HTTP/1.1 206 Partial Content\r\nContent-Length: 100\r\n\r\n" + std::string(10, 'x'));
         c.drop();
       },
       ""},
      {"error status", [](FixtureConnection& c) { c.respond(500, {}, ""); }, ""},
  };
  for (const auto& c : cases) {
    server.route("/r.zip", [&c](const FixtureRequest&, FixtureConnection& conn) { c.answer(conn); });
    try {
      _download_range_part(server.url("/r.zip"), dir() / "part", 0, 99, Env::standard());
      // ADD_FAILURE does not leave the function as FAIL would, so the remaining cases still run.
      ADD_FAILURE() << c.name << ": no failure";
    } catch (const LauncherError& e) {
      EXPECT_EQ(e.what(), c.message) << c.name;
    } catch (const NetworkError& e) {
      // Reached only while NetworkError is not a kind of LauncherError; otherwise the handler
      // above would take it and compare its text with the empty message.
      EXPECT_EQ(c.message, "") << c.name << ": " << e.what();
    }
  }
  server.serve_bytes("/ok.zip", "0123456789abcdef");
  // Bytes 3 to 7 inclusive are five bytes. The path is the one the failing cases used, so anything
  // they left there must not end up in the result.
  EXPECT_EQ(_download_range_part(server.url("/ok.zip"), dir() / "part", 3, 7, Env::standard()), 5u);
  EXPECT_EQ(slurp(dir() / "part"), "34567");
}

// Stand-in transfer tools: a shell script that records its runs and arguments in `state`.
class ToolTest : public ParallelTest {
 protected:
  // Kept outside dir(), so the script's records never appear among the download's files.
  fs::path state() const { return root.path() / "state"; }
  void SetUp() override {
    ParallelTest::SetUp();
    fs::create_directories(state());
  }
  // Writes a script that counts its runs, records its latest arguments and finds the --output path
  // before running `behaviour`, which may use $n and $out. It sets its own PATH because the one
  // given by use_path may hold only tool folders, without cat or head. Exit 99 on an existing
  // output file makes a test fail unless the part file is removed before each run, retries
  // included.
  void stand_in(const fs::path& path, const std::string& behaviour) {
    write_script(path,
                 "#!/bin/sh\nPATH=/usr/bin:/bin\nstate='" + state().string() +
                     "'\n"
                     "n=$(cat \"$state/runs\" 2>/dev/null || echo 0); n=$((n+1)); echo $n > \"$state/runs\"\n"
                     "printf '%s\\n' \"$0\" \"$@\" > \"$state/args\"\n"
                     "out=''; prev=''; for a in \"$@\"; do [ \"$prev\" = --output ] && out=\"$a\"; prev=\"$a\"; done\n"
                     "if [ -e \"$out\" ]; then echo 'part file was not removed' >&2; exit 99; fi\n" +
                     behaviour + "\n");
  }
  // An empty read counts as no run, because the script creates the file only when it is started.
  int runs() const {
    std::string s = slurp(state() / "runs");
    return s.empty() ? 0 : std::stoi(s);
  }
  // The scripts never connect to this address; it only has to arrive as their last argument.
  const std::string url = "http://127.0.0.1:9/p.zip";
};

TEST_F(ToolTest, RunsToolWithExactArgumentsPreferringCurlExe) {
  fs::create_directories(root.path() / "first");
  fs::create_directories(root.path() / "second");
  // The plain curl stands first in the search path, so choosing the second folder shows that the
  // name curl.exe outweighs folder order. Both scripts share one run counter, so a count of 1 also
  // proves that this one was not tried first.
  stand_in(root.path() / "first" / "curl", "echo wrong tool >&2; exit 1");
  stand_in(root.path() / "second" / "curl.exe", "head -c 524288 /dev/zero > \"$out\"; exit 0");
  use_path((root.path() / "first").string() + ":" + (root.path() / "second").string());
  fs::path part = dir() / "pkg.zip.part.part-00001";
  write_file(part, "stale");
  EXPECT_EQ(_download_range_part(url, part, 524288, 1048575, Env::standard()), 524288u);
  EXPECT_EQ(runs(), 1);
  // The script records its own path and then one argument per line, so this fixes the choice of
  // tool, the order of the options and the address in last place.
  EXPECT_EQ(slurp(state() / "args"),
            (root.path() / "second" / "curl.exe").string() +
                "\n--fail\n--location\n--silent\n--show-error\n--connect-timeout\n20\n--max-time\n45\n"
                "--range\n524288-1048575\n--output\n" +
                part.string() + "\n" + url + "\n");
}

TEST_F(ToolTest, FailedRunsAreRetriedThriceAndReportTheLastError) {
  struct Case {
    const char* behaviour;
    int runs;
    std::string message;  // "" = success
  };
  // After a non-zero exit the message is the trimmed error output, then standard output if there
  // was no error output at all, then the exit status, with a signal shown as its negative number.
  // Error output of only white space still counts as present, so "ignored" is not reported. The
  // trimming covers non-ASCII spaces too. In the case with exit 22 the file has the right size,
  // yet the run still counts as failed.
  const Case cases[] = {
      // A run that ends well with the wrong size names the size, not its exit status 0.
      {"head -c 10 /dev/zero > \"$out\"; exit 0", 3,
       "curl range download failed: range part size mismatch: expected 100, got 10"},
      {"exit 0", 3, "curl range download failed: range part size mismatch: expected 100, got 0"},
      {"head -c 100 /dev/zero > \"$out\"; printf '  curl: (22) boom \\n' >&2; exit 22", 3,
       "curl range download failed: curl: (22) boom"},
      {"echo ' only stdout '; exit 7", 3, "curl range download failed: only stdout"},
      {"printf '\\343\\200\\200curl: (6) x\\302\\240\\n' >&2; exit 6", 3, "curl range download failed: curl: (6) x"},
      {"printf ' \\n' >&2; echo ignored; exit 3", 3, "curl range download failed: "},
      {"exit 6", 3, "curl range download failed: 6"},
      {"kill -9 $$", 3, "curl range download failed: -9"},
      {"echo \"run $n\" >&2; exit $((n == 1 ? 5 : 9))", 3, "curl range download failed: run 3"},
      {"[ $n -lt 3 ] && exit 28; head -c 100 /dev/zero > \"$out\"", 3, ""},
  };
  stand_in(tools / "curl", "");
  for (const auto& c : cases) {
    // The counter outlives a case, and $n steers some behaviours: with 3 left over, the last case
    // would start at run 4 and succeed at once instead of failing twice first.
    fs::remove(state() / "runs");
    stand_in(tools / "curl", c.behaviour);
    try {
      EXPECT_EQ(_download_range_part(url, dir() / "part", 0, 99, Env::standard()), 100u) << c.behaviour;
      // Reached only when nothing was thrown, so a case that expects a message fails here.
      EXPECT_EQ(c.message, "") << c.behaviour;
    } catch (const LauncherError& e) {
      EXPECT_EQ(e.what(), c.message) << c.behaviour;
    }
    EXPECT_EQ(runs(), c.runs) << c.behaviour;
  }
}

// A tool that cannot be started is no failed transfer: the part comes through the built-in
// client, the tool is noted once and passed over for the rest of the process.
TEST_F(ToolTest, ToolThatCannotStartGivesWayToTheBuiltInClient) {
  server.serve_bytes("/p.zip", pattern_bytes(100));
  // The second program begins like an ELF file but holds no usable header. Its length is given
  // explicitly because the literal contains a NUL, where a plain conversion to a string would
  // stop.
  const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"missing interpreter", "#!/nonexistent/interpreter\n"},
      {"damaged program", std::string("\x7f"
                                      "ELF\x02\x01\x01\0garbage",
                                      16) +
                              std::string(64, '\xff')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own folder, because a tool that could not start stays passed over for the
    // whole process and must be met at a new path to be tried and noted again.
    const fs::path folder = root.path() / c.name;
    fs::create_directories(folder);
    write_script(folder / "curl", c.content);
    use_path(folder.string());
    // The first part meets the broken tool and the second comes after it has been ruled out; both
    // must arrive, with a single note between them.
    for (int part = 0; part < 2; ++part) {
      EXPECT_EQ(_download_range_part(server.url("/p.zip"), dir() / "part", 10, 19, Env::standard()), 10u);
      EXPECT_EQ(slurp(dir() / "part"), pattern_bytes(100).substr(10, 10));
    }
    const std::optional<std::string> note = take_unusable_tool_note();
    ASSERT_TRUE(note.has_value());
    // Only the beginning is compared, since the reason after it comes from the system and differs
    // between the cases.
    EXPECT_EQ(note->rfind("Transfer tool " + (folder / "curl").string() +
                              " cannot be started, the ranges use the built-in client: cannot start ",
                          0),
              0u)
        << *note;
    EXPECT_EQ(take_unusable_tool_note(), std::nullopt) << "noted once";
  }
  // Two cases with two parts each; calling the range fetch directly sends no probes.
  EXPECT_EQ(range_gets(server, "/p.zip").size(), 4u);
}

TEST_F(ToolTest, NonExecutableFileIsNotATool) {
  server.serve_bytes("/p.zip", "0123456789");
  write_file(tools / "curl", "not a program");  // mode 0644: passed over, the built-in client runs
  EXPECT_EQ(_download_range_part(server.url("/p.zip"), dir() / "part", 2, 4, Env::standard()), 3u);
  EXPECT_EQ(slurp(dir() / "part"), "234");
  ASSERT_EQ(server.requests().size(), 1u);
  // This User-Agent is the proof that the built-in client fetched the part.
  EXPECT_EQ(server.requests()[0].header("user-agent"), "BrelliumCalcLauncher/1.0");
}

TEST_F(ToolTest, AddressThatLooksLikeAnOptionNeverReachesTheTool) {
  // This tool would succeed in silence, so if a bad address reached it, the run counter would show
  // it.
  stand_in(tools / "curl", "exit 0");
  for (std::string bad : {"-K/etc/passwd", "--output=/tmp/x", "file:///etc/passwd", ""}) {
    // The single fetch throws, while the whole download below returns false, because the probe
    // catches both of its failures and reports an unknown size without ranges.
    EXPECT_THROW(_download_range_part(bad, dir() / "part", 0, 99, Env::standard()), NetworkError) << bad;
    EXPECT_FALSE(_parallel_download_update(bad, temp(), context())) << bad;  // the probe refuses it
  }
  EXPECT_EQ(runs(), 0);
}

TEST_F(ToolTest, RealCurlFetchesThroughRedirectAndMatchesBuiltInTexts) {
  use_real_curl();
  const std::string body = pattern_bytes(4194305);
  server.serve_bytes("/real.zip", body);
  // Both the probes and curl have to follow this redirect: the probes to learn the size, curl with
  // its Range intact. A HEAD answer carries no body, hence the empty text.
  server.route("/moved.zip", [&](const FixtureRequest& req, FixtureConnection& conn) {
    conn.respond(302, {{"Location", server.url("/real.zip")}}, req.method == "HEAD" ? "" : "moved");
  });
  EXPECT_TRUE(_parallel_download_update(server.url("/moved.zip"), temp(), context()));
  EXPECT_TRUE(slurp(temp()) == body);
  auto ranges = range_gets(server, "/real.zip");
  EXPECT_EQ(ranges.size(), 9u);
  // The probes, which do carry the launcher's User-Agent, are already filtered out, so these nine
  // requests came from curl.
  for (const auto& r : ranges) EXPECT_NE(r.header("user-agent"), "BrelliumCalcLauncher/1.0");
  EXPECT_EQ(progress.back(), "正在并发下载安装包：4.0/4.0 MB。");
  EXPECT_EQ(files_in(dir()), std::vector<std::string>{"pkg.zip.part"});

  // A server that answers ranges with the whole file: curl writes it and exits 0.
  ServeOptions whole;
  // curl treats the resulting 200 as success even with --fail, so only the size check on the part
  // file can notice that the range was ignored.
  whole.honour_ranges = false;
  server.serve_bytes("/whole.zip", std::string(600000, 'w'), whole);
  try {
    _download_range_part(server.url("/whole.zip"), dir() / "part", 0, 99, Env::standard());
    FAIL() << "no failure";
  } catch (const LauncherError& e) {
    EXPECT_STREQ(e.what(), "curl range download failed: range part size mismatch: expected 100, got 600000");
  }
}

TEST_F(ToolTest, RealCurlPartFailingForGoodEndsAttemptWithItsText) {
  use_real_curl();
  std::atomic<int> failing_runs{0};
  serve_ranges("/p.zip", pattern_bytes(4194304), [&](std::uint64_t start, FixtureConnection& conn) {
    // Part 5 fails on every attempt, while the others fall through to the normal answer.
    if (start != 524288 * 5) return false;
    ++failing_runs;
    conn.respond(500, {}, "");
    return true;
  });
  try {
    _parallel_download_update(server.url("/p.zip"), temp(), context());
    FAIL() << "no failure";
  } catch (const LauncherError& e) {
    std::string text = e.what();
    EXPECT_EQ(text.rfind("curl range download failed: curl: (22)", 0), 0u) << text;
    EXPECT_NE(text.find("500"), std::string::npos) << text;
  }
  EXPECT_EQ(failing_runs.load(), 3);
  // Eight parts are fewer than the twelve workers, so the other seven are not held back by the
  // failing one: seven requests for them and three attempts for part 5.
  EXPECT_EQ(range_gets(server, "/p.zip").size(), 7u + 3u);
  EXPECT_TRUE(files_in(dir()).empty());
}

// A range answered with a body that never ends (206, no length, bytes forever): the built-in
// client stops one byte past the part's size, the curl tool is stopped once its file grows past
// it. Either way the part fails quickly and the disk holds no more than the part.
TEST_F(ToolTest, EndlessRangeBodiesStopAtThePartSize) {
  struct Case {
    const char* name;
    bool curl;
    const char* message;
  } cases[] = {
      {"built-in client", false, "range part size mismatch: expected 524288, got more than 524288"},
      {"curl tool", true,
       "curl range download failed: range part size mismatch: expected 524288, got more than 524288"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The built-in case has to come first, since nothing in the loop takes curl away again.
    if (c.curl) use_real_curl();
    std::atomic<std::uint64_t> sent{0};
    server.route("/endless.zip", [&](const FixtureRequest&, FixtureConnection& conn) {
      // Without a Content-Length the excess cannot be seen from the headers, only by counting the
      // bytes that arrive.
      if (!conn.write("HTTP/1.1 206 Partial Content\r\nConnection: close\r\n\r\n")) return;
      const std::string block(65536, 'e');
      // Bounded: at most 512 MiB, or until the client goes away.
      for (int i = 0; i < 8192 && conn.write(block); ++i) sent += block.size();
    });
    const auto started = std::chrono::steady_clock::now();
    try {
      _download_range_part(server.url("/endless.zip"), dir() / "part", 0, 524287, Env::standard());
      ADD_FAILURE() << "no failure";
    } catch (const LauncherError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("[bounds] endless range body, %s: failed after %.2f s, server sent %.1f MiB\n", c.name, seconds,
                static_cast<double>(sent.load()) / 1048576.0);
    // Well below the 45 seconds curl itself is given, so passing shows that the size limit ended
    // the transfer and not a time-out.
    EXPECT_LT(seconds, 10.0);
    // With an error code, file_size returns the largest possible value on failure, so a missing
    // part file fails the check below as well.
    std::error_code ec;
    // The tool is watched every 100 ms: on loopback it writes tens of MiB past the part meanwhile
    // (more on a loaded machine or under a sanitizer), but it is stopped well before the server's
    // 512 MiB run out.
    EXPECT_LE(fs::file_size(dir() / "part", ec), 256u * 1048576u);
  }
}

}  // namespace
}  // namespace brellium
