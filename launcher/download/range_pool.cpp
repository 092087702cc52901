#include "launcher/download/range_pool.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "launcher/base/progress_sink.h"
#include "launcher/download/download_limits.h"
#include "launcher/download/transfer_meter.h"

namespace brellium {

void CompletionQueue::push(JobResult result) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    results_.push_back(std::move(result));
  }
  ready_.notify_one();
}

JobResult CompletionQueue::pop(const UpdateContext& context, TransferMeter* meter) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (
      !ready_.wait_for(lock, std::chrono::milliseconds(KEEP_ALIVE_INTERVAL_MS), [this] { return !results_.empty(); })) {
    lock.unlock();
    context.keep_alive();
    if (meter) meter->check();  // the floor and the budget (stops the workers too)
    lock.lock();
  }
  JobResult r = std::move(results_.front());
  results_.pop_front();
  return r;
}

RangePool::RangePool(std::size_t job_count, JobFetch fetch) : job_count_(job_count), fetch_(std::move(fetch)) {}

RangePool::~RangePool() {
  stop_starting();
  join_workers();
}

void RangePool::start(std::size_t worker_count) {
  workers_.reserve(worker_count);
  for (std::size_t i = 0; i < worker_count; ++i) {
    {
      std::lock_guard<std::mutex> lock(live_mutex_);
      ++live_workers_;
    }
    workers_.emplace_back([this] { work(); });
  }
}

void RangePool::finish_running(const UpdateContext& context, TransferMeter* meter) {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(live_mutex_);
      if (ended_.wait_for(lock, std::chrono::milliseconds(KEEP_ALIVE_INTERVAL_MS),
                          [this] { return live_workers_ == 0; }))
        break;
    }
    context.keep_alive();
    try {
      // A part that makes no progress is stopped by the meter rather than waited for.
      if (meter) meter->check();
    } catch (...) {
      // The attempt's failure is the one already taken.
    }
  }
  join_workers();
}

void RangePool::join_workers() {
  for (auto& t : workers_)
    if (t.joinable()) t.join();
}

void RangePool::work() {
  struct Leaving {
    RangePool& pool;
    ~Leaving() {
      {
        std::lock_guard<std::mutex> lock(pool.live_mutex_);
        --pool.live_workers_;
      }
      pool.ended_.notify_all();
    }
  } leaving{*this};
  for (;;) {
    if (stopped_) return;
    std::size_t i = next_job_.fetch_add(1);
    if (i >= job_count_) return;
    JobResult result;
    result.index = i;
    try {
      result.bytes = fetch_(i);
    } catch (...) {
      result.failure = std::current_exception();
      stopped_ = true;  // before this worker could take another part
    }
    finished_.push(std::move(result));
  }
}

void run_range_jobs(std::size_t job_count, const JobFetch& fetch, const UpdateContext& context, TransferMeter* meter,
                    const std::function<void(std::uint64_t done)>& finished) {
  std::exception_ptr failure;
  {
    RangePool pool(job_count, fetch);
    pool.start(std::min<std::size_t>(DOWNLOAD_PARALLEL_WORKERS, job_count));
    std::uint64_t done = 0;
    for (std::size_t taken = 0; taken < job_count; ++taken) {
      JobResult result = pool.next_finished(context, meter);
      if (result.failure) {
        failure = result.failure;  // the first failure in completion order
        pool.stop_starting();      // queued jobs are not started; the running ones finish
        break;
      }
      done += result.bytes;
      finished(done);
    }
    pool.finish_running(context, meter);  // every job that was started runs to its end
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace brellium
