// Bounds on a package download where the servers make no real progress. A transfer must keep a
// floor (DOWNLOAD_FLOOR_BYTES_PER_SECOND over every window of DOWNLOAD_FLOOR_WINDOW_SECONDS) that a
// drip cannot pass and a real network, however slow, does. And the time without progress (since
// the start of an attempt, or since the last time one window's floor of package data had
// arrived: a server that accepts and never answers, a drip, a dead address, the dead tail of a
// transfer that broke off) is taken from one budget (DOWNLOAD_NO_PROGRESS_BUDGET_SECONDS; tests shorten all three
// through Env::limits) for the whole download, whatever the number of addresses. The user therefore waits a bounded
// time before the application starts (or the start gate refuses) when every address is dead, while a slow but working
// network still completes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "launcher/base/env.h"
#include "launcher/base/update_context.h"

namespace brellium {

class TransferMeter {
 public:
  // The clock and the limits (floor, window, budget) are `env`'s.
  explicit TransferMeter(Env& env) : env_(env) {}

  // Main thread: a download attempt starts (its clock starts, nothing received yet). With a
  // `share`, the attempt may spend that long without progress and the budget does not end it (an
  // address's first attempt: every address gets one, see download_update); without one, the
  // budget ends it.
  void start_attempt(std::optional<double> share = std::nullopt);
  // Main thread: from now on the transfer may take `seconds` in all, however it progresses; then
  // check() fails with what + " not complete after N s" and past_time_limit() is true.
  void limit_total_time(double seconds, std::string what);
  // Main thread: the total time limit has passed.
  bool past_time_limit() const;
  // Main thread: the package body is about to be requested; the floor's first window starts.
  void start_transfer();
  // Any thread: package bytes that arrived.
  void received(std::uint64_t bytes) { received_ += bytes; }
  // Main thread: throws LauncherError when the transfer fell below the floor over a whole window
  // ("download slower than N bytes/s for S s") or when attempts without progress have used the
  // budget ("no download progress for S s"); the meter is stopped first, so transfers on other
  // threads end too.
  void check();
  // Any thread: the current attempt was stopped by check().
  bool stopped() const { return stopped_; }
  // Main thread, after a failed attempt: adds its time without progress to the budget; true when
  // the budget is used up (no further attempt is worth making).
  bool end_failed_attempt();
  // The time attempts without progress have taken so far, what is left of the budget (never
  // below 0), and the package bytes received.
  double idle_seconds() const { return idle_spent_; }
  double budget_left() const;
  std::uint64_t received_total() const { return received_; }

 private:
  double now() const { return env_.monotonic_seconds(); }
  std::uint64_t floor_bytes() const;

  Env& env_;
  std::atomic<std::uint64_t> received_{0};
  std::atomic<bool> stopped_{false};
  double progress_mark_ = 0;
  std::uint64_t progress_mark_bytes_ = 0;
  bool transferring_ = false;
  double window_start_ = 0;
  std::uint64_t window_start_bytes_ = 0;
  double idle_spent_ = 0;
  std::optional<double> share_;
  std::optional<double> deadline_;
  double time_limit_ = 0;
  std::string time_limit_what_;
};

// A while_waiting callback for a request made on the main thread (never on a worker): services the
// progress window and, with a meter, checks its bounds (throwing when one is broken).
std::function<void()> keep_alive_and_check_function(const UpdateContext& context, TransferMeter* meter);

}  // namespace brellium
