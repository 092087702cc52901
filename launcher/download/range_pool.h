// The worker pool of the ranged downloads: threads that take the jobs (numbered 0 .. n-1) in order,
// each fetched by a function the caller gives, and hand back what finished in order of completion;
// and the loop that drives it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "launcher/base/update_context.h"
#include "launcher/download/transfer_meter.h"

namespace brellium {

// One finished job: its byte count, or the failure that ended it.
struct JobResult {
  std::size_t index = 0;
  std::uint64_t bytes = 0;
  std::exception_ptr failure;
};

// Finished jobs in order of completion, handed from the workers to the calling thread.
class CompletionQueue {
 public:
  void push(JobResult result);
  // The next finished job; while none is there, the progress window is serviced (without the
  // lock) at least every KEEP_ALIVE_INTERVAL_MS.
  JobResult pop(const UpdateContext& context, TransferMeter* meter);

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<JobResult> results_;
};

// Fetches job `index` and returns its byte count, or throws. Runs on the pool's threads.
using JobFetch = std::function<std::uint64_t(std::size_t index)>;

// Worker threads that take the jobs 0 .. job_count - 1 in order until none is left or the pool
// stops starting them; a job that fails stops the pool before its worker could take another.
// Nothing handed to `fetch` is ever cancelled: the running jobs always run to their end. The
// destructor (also when an exception leaves the caller between start() and finish_running())
// starts no further job and waits only for the running ones.
class RangePool {
 public:
  RangePool(std::size_t job_count, JobFetch fetch);
  ~RangePool();
  RangePool(const RangePool&) = delete;
  RangePool& operator=(const RangePool&) = delete;

  void start(std::size_t worker_count);
  JobResult next_finished(const UpdateContext& context, TransferMeter* meter) { return finished_.pop(context, meter); }
  // No further part starts; the running ones finish.
  void stop_starting() { stopped_ = true; }
  // Any thread: whether the pool has stopped starting parts (after a failure, stop_starting() or
  // the start of its destructor).
  bool stopped_starting() const { return stopped_; }
  // Waits until every worker has ended, the window still serviced (and the meter checked) at least
  // every KEEP_ALIVE_INTERVAL_MS while parts are running; returns as soon as the last one ends.
  void finish_running(const UpdateContext& context, TransferMeter* meter);

 private:
  void work();
  void join_workers();

  const std::size_t job_count_;
  const JobFetch fetch_;
  std::atomic<bool> stopped_{false};
  // The workers still running, guarded by `live_mutex_`; `ended_` is signalled as each one ends.
  std::mutex live_mutex_;
  std::condition_variable ended_;
  std::size_t live_workers_ = 0;
  std::atomic<std::size_t> next_job_{0};
  CompletionQueue finished_;
  std::vector<std::thread> workers_;
};

// Runs the jobs 0 .. job_count - 1 on min(DOWNLOAD_PARALLEL_WORKERS, job_count) workers and
// returns when all have succeeded; `finished` gets the bytes of the jobs done so far after each
// one (on the calling thread, which also services the window and the meter meanwhile). The first
// failure in completion order stops the pool: no queued job starts, the running ones run to
// their end, and that failure is rethrown.
void run_range_jobs(std::size_t job_count, const JobFetch& fetch, const UpdateContext& context, TransferMeter* meter,
                    const std::function<void(std::uint64_t done)>& finished);

}  // namespace brellium
