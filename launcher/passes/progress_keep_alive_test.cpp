// The progress window stays serviced while an update waits: a real Tk window under Xvfb, a timer
// in its interpreter that records when it fires (timers fire only while events are processed),
// and downloads from the fixture server that stall or crawl.
#include <gtest/gtest.h>
#include <tcl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "launcher/base/env.h"
#include "launcher/base/install_paths.h"
#include "launcher/download/download_update.h"
#include "launcher/install/copy_path.h"
#include "launcher/progress/update_progress.h"
#include "launcher/tcl/tcl_call.h"
#include "launcher/tcl/tk_test_interp.h"
#include "tests/support/fixture_server.h"
#include "tests/support/search_path.h"
#include "tests/support/temp_dir.h"

namespace brellium {
namespace {

namespace fs = std::filesystem;
using testing::FixtureServer;
using testing::ServeFault;
using testing::ServeOptions;
using testing::TempDir;

// The launcher services the window about every KEEP_ALIVE_INTERVAL_MS (50 ms); measured gaps stay
// below 100 ms on a quiet machine. The bound leaves slack for a test machine under heavy load,
// while a window left alone shows the whole stall (a second or more) as one gap.
constexpr long long LONGEST_ACCEPTED_GAP_MS = 250;

std::string package(std::size_t size) {
  std::string body(size, '\0');
  for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + i % 23);
  return body;
}

class ProgressKeepAlive : public ::testing::Test {
 protected:
  void SetUp() override {
    BRELLIUM_REQUIRE_DISPLAY();
    // Range parts with the launcher's own client, not a curl tool on the search path.
    search_path_.set((tmp_.path() / "no-tools").string());
    progress_.show("检测到新版 1.2.0，正在准备自动更新。");
    ASSERT_TRUE(progress_.is_open());
    // A timer that records every time it fires.
    tcl_call(progress_.interpreter(),
             {"eval", "set ::ticks {}; proc ::tick {} {lappend ::ticks [clock milliseconds]; after 5 ::tick}; ::tick"});
  }
  void TearDown() override { progress_.close(); }

  static long long now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  // The longest time between two services of the window within [from, to] (both ends count as
  // services, so a window never serviced in between gives to - from).
  long long longest_gap(long long from, long long to) {
    std::vector<long long> times{from};
    Tcl_Obj* list = Tcl_GetVar2Ex(progress_.interpreter(), "::ticks", nullptr, TCL_GLOBAL_ONLY);
    int count = 0;
    Tcl_Obj** items = nullptr;
    Tcl_ListObjGetElements(nullptr, list, &count, &items);
    for (int i = 0; i < count; ++i) {
      Tcl_WideInt t = 0;
      Tcl_GetWideIntFromObj(nullptr, items[i], &t);
      if (t > from && t < to) times.push_back(t);
    }
    times.push_back(to);
    long long gap = 0;
    for (std::size_t i = 1; i < times.size(); ++i) gap = std::max(gap, times[i] - times[i - 1]);
    return gap;
  }

  TempDir tmp_;
  InstallPaths paths_ = install_paths_at(tmp_.path() / "root");
  UpdateProgress progress_{true, paths_};
  FixtureServer server_;
  testing::SearchPath search_path_;
};

// A whole-file download whose server sends a little, then nothing for 1.5 seconds.
TEST_F(ProgressKeepAlive, WholeFileReadThatReceivesNothing) {
  ServeOptions options;
  options.accept_ranges = "";
  options.send_content_length = false;  // the closed connection ends the body
  options.fault = [](const testing::FixtureRequest& request, int) {
    ServeFault fault;
    if (request.method == "GET") {
      fault.kind = ServeFault::Kind::stall;
      fault.offset = 1000;
      fault.stall_ms = 1500;
    }
    return fault;
  };
  server_.serve_bytes("/c.zip", package(100000), options);
  const long long start = now_ms();
  download_update(server_.url("/c.zip"), tmp_.path() / "c.zip",
                  UpdateContext{paths_, RunMode::development, progress_, Env::standard()});
  const long long end = now_ms();
  EXPECT_GE(end - start, 1400);
  EXPECT_LE(longest_gap(start, end), LONGEST_ACCEPTED_GAP_MS);
  RecordProperty("longest_gap_ms", std::to_string(longest_gap(start, end)));
  EXPECT_TRUE(progress_.is_open());
}

// A parallel download from a slow server: the main thread waits about a second for the first part.
TEST_F(ProgressKeepAlive, ParallelDownloadWaitingForItsParts) {
  ServeOptions options;
  options.bytes_per_second = 400 * 1024;
  const std::string body = package(4 * 1024 * 1024);
  server_.serve_bytes("/big.zip", body, options);
  const long long start = now_ms();
  download_update(server_.url("/big.zip"), tmp_.path() / "big.zip",
                  UpdateContext{paths_, RunMode::development, progress_, Env::standard()});
  const long long end = now_ms();
  EXPECT_EQ(testing::slurp(tmp_.path() / "big.zip").size(), body.size());
  EXPECT_GE(end - start, 1000);
  EXPECT_LE(longest_gap(start, end), LONGEST_ACCEPTED_GAP_MS);
  RecordProperty("longest_gap_ms", std::to_string(longest_gap(start, end)));
}

// The real pauses between attempts are serviced too (2 and 4 seconds after failed attempts).
TEST_F(ProgressKeepAlive, PauseBetweenAttempts) {
  const long long start = now_ms();
  Env::standard().sleep(std::chrono::milliseconds(600), [this] { progress_.keep_alive(); });
  const long long end = now_ms();
  EXPECT_LE(longest_gap(start, end), LONGEST_ACCEPTED_GAP_MS);
  RecordProperty("longest_gap_ms", std::to_string(longest_gap(start, end)));
}

// Copying many files (an installation) keeps calling back.
TEST_F(ProgressKeepAlive, CopyingATreeCallsBackForEveryFile) {
  for (int i = 0; i < 20; ++i) testing::write_file(tmp_.path() / "src" / ("f" + std::to_string(i)), package(5000));
  int calls = 0;
  copy_path(tmp_.path() / "src", tmp_.path() / "dst", [&] { ++calls; });
  EXPECT_GE(calls, 20);
}

}  // namespace
}  // namespace brellium
