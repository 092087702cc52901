// A clock for the tests that moves one step at each step() (for example each time a download
// services its window), and on which the fixture server keeps a slow response's pace
// (ServeOptions::pace). step() returns only once every paced response has sent what is due by the
// new time, so a client that reads after a step finds those bytes there however the threads are
// scheduled: what the client sees depends on the steps alone, not on the speed of the machine.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>

namespace brellium::testing {

class SteppedClock {
 public:
  explicit SteppedClock(double step_seconds) : step_(step_seconds) {}

  // Seconds since the start: the steps so far times the step.
  double now() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return step_ * static_cast<double>(steps_);
  }

  // Moves the clock one step and waits until each paced response has caught up with it (at most
  // a second for one that is held up by something else, such as a full socket).
  void step() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++steps_;
    moved_.notify_all();
    caught_up_.wait_for(lock, std::chrono::seconds(1), [this] {
      for (const auto& [id, seen] : responses_)
        if (seen < steps_) return false;
      return true;
    });
  }

  // The server's side: a paced response starts, waits for the clock once it has sent what is due,
  // and ends.
  int start_response() {
    std::lock_guard<std::mutex> lock(mutex_);
    responses_[next_id_] = -1;  // not caught up before it has sent its first bytes
    return next_id_++;
  }
  // Returns when the clock has moved, or after a few milliseconds (so the server notices a peer
  // that has gone away).
  void wait_for_step(int id) {
    std::unique_lock<std::mutex> lock(mutex_);
    const std::int64_t seen = steps_;
    responses_[id] = seen;
    caught_up_.notify_all();
    moved_.wait_for(lock, std::chrono::milliseconds(5), [&] { return steps_ > seen; });
  }
  void end_response(int id) {
    std::lock_guard<std::mutex> lock(mutex_);
    responses_.erase(id);
    caught_up_.notify_all();
  }

 private:
  const double step_;
  mutable std::mutex mutex_;
  std::condition_variable moved_;
  std::condition_variable caught_up_;
  std::int64_t steps_ = 0;
  int next_id_ = 0;
  std::map<int, std::int64_t> responses_;  // the step each paced response has caught up with
};

}  // namespace brellium::testing
