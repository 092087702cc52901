#include "launcher/download/range_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "launcher/download/download_test_support.h"

namespace brellium {
namespace {

using testing::DownloadTest;

using RangePoolTest = DownloadTest;

// A caller that leaves between start() and finish_running() (an exception from the progress
// window, say) waits for the parts that are running, never for the queued ones.
TEST_F(RangePoolTest, LeavingEarlyStartsNoQueuedPart) {
  std::atomic<int> started{0};
  std::atomic<bool> release{false};
  std::thread releaser;
  {
    RangePool pool(40, [&](std::size_t) {
      ++started;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return std::uint64_t{1};
    });
    pool.start(2);
    for (int i = 0; i < 5000 && started < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(started.load(), 2);
    // The two running parts end a moment after the pool has begun to shut down.
    releaser = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      release = true;
    });
  }
  releaser.join();
  EXPECT_EQ(started.load(), 2);
}

}  // namespace
}  // namespace brellium
