#include "launcher/download/range_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>

#include "launcher/download/download_test_support.h"

namespace brellium {
namespace {

using testing::DownloadTest;

using RangePoolTest = DownloadTest;

// A caller that leaves between start() and finish_running() (an exception from the progress
// window, say) waits for the parts that are running, never for the queued ones. The running parts
// end only once the pool has begun to shut down (a part that ended earlier would rightly let its
// worker take the next one): latches and the pool's own state decide the order, not pauses.
TEST_F(RangePoolTest, LeavingEarlyStartsNoQueuedPart) {
  std::atomic<int> started{0};
  std::latch both_running(2);
  std::atomic<bool> release{false};
  std::thread releaser;
  {
    RangePool pool(40, [&](std::size_t) {
      ++started;
      both_running.count_down();
      while (!release) std::this_thread::yield();
      return std::uint64_t{1};
    });
    pool.start(2);
    both_running.wait();
    ASSERT_EQ(started.load(), 2);
    // The two running parts end once the destructor below has stopped the pool starting parts
    // (within a bound: a destructor that never stopped it shows as queued parts started).
    releaser = std::thread([&] {
      const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!pool.stopped_starting() && std::chrono::steady_clock::now() < bound) std::this_thread::yield();
      release = true;
    });
  }
  releaser.join();
  EXPECT_EQ(started.load(), 2);
}

}  // namespace
}  // namespace brellium
