/*
 * Decides when a download has stalled, run too long or become too slow, and ends it by throwing
 * from check(). That method compares the running byte count with marks taken earlier, and sets
 * stopped_ before each throw so that transfers polling stopped() end too. start_attempt() resets
 * the marks, start_transfer() opens the speed window, and end_failed_attempt() charges the idle
 * tail to a budget that later attempts share.
 */
#include "launcher/download/transfer_meter.h"

#include <cmath>
#include <string>
#include <utility>

#include "launcher/base/errors.h"

namespace brellium {

namespace {

// Rounds to one decimal and drops trailing zeros: 7.26 gives "7.3", 12.04 gives "12".
std::string seconds_text(double seconds) {
  const double rounded = std::round(seconds * 10) / 10;
  std::string text = std::to_string(rounded);
  text.erase(text.find_last_not_of('0') + 1);
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

}  // namespace

std::uint64_t TransferMeter::floor_bytes() const {
  return static_cast<std::uint64_t>(static_cast<double>(env_.limits().floor_bytes_per_second) *
                                    env_.limits().floor_window_seconds);
}

// idle_spent_ and the deadline are left alone, so both carry over from one attempt to the next.
void TransferMeter::start_attempt(std::optional<double> share) {
  share_ = share;
  stopped_ = false;
  transferring_ = false;
  progress_mark_ = now();
  progress_mark_bytes_ = received_;
}

void TransferMeter::limit_total_time(double seconds, std::string what) {
  deadline_ = now() + seconds;
  time_limit_ = seconds;
  time_limit_what_ = std::move(what);
}

bool TransferMeter::past_time_limit() const { return deadline_ && now() >= *deadline_; }

void TransferMeter::start_transfer() {
  transferring_ = true;
  window_start_ = now();
  window_start_bytes_ = received_;
}

void TransferMeter::check() {
  const double t = now();
  if (deadline_ && t >= *deadline_) {
    stopped_ = true;
    throw LauncherError(time_limit_what_ + " not complete after " + seconds_text(time_limit_) + " s");
  }
  const std::uint64_t total = received_;
  // A trickle is not progress: with a floor of 30000 bytes, 29999 since the mark leave it in place
  // and the idle time keeps growing.
  if (total - progress_mark_bytes_ >= floor_bytes()) {
    // A window's floor of data since the last mark: progress.
    progress_mark_ = t;
    progress_mark_bytes_ = total;
  }
  if (share_) {
    if (t - progress_mark_ >= *share_) {
      stopped_ = true;
      throw LauncherError("no download progress for " + seconds_text(t - progress_mark_) + " s");
    }
  } else {
    const double budget = env_.limits().idle_budget_seconds;
    // Idle time of earlier failed attempts counts here: 40 s spent plus 20 s now exhausts a budget
    // of 60. A budget of 0 or less disables the test.
    if (budget > 0 && idle_spent_ + (t - progress_mark_) >= budget) {
      stopped_ = true;
      throw LauncherError("no download progress for " + seconds_text(idle_spent_ + (t - progress_mark_)) + " s");
    }
  }
  const double window = env_.limits().floor_window_seconds;
  // Speed is judged once per full window, and the next window starts where this one ended.
  if (!transferring_ || window <= 0 || t - window_start_ < window) return;
  if (total - window_start_bytes_ < floor_bytes()) {
    stopped_ = true;
    throw LauncherError("download slower than " + std::to_string(env_.limits().floor_bytes_per_second) +
                        " bytes/s for " + seconds_text(t - window_start_) + " s");
  }
  window_start_ = t;
  window_start_bytes_ = total;
}

// Also 0 when the budget is disabled, so 0 alone does not mean it was spent.
double TransferMeter::budget_left() const {
  const double left = env_.limits().idle_budget_seconds - idle_spent_;
  return left > 0 ? left : 0;
}

// Call once per failed attempt: the mark does not move, so a second call would charge the same
// stretch again.
bool TransferMeter::end_failed_attempt() {
  // Only the stretch since the last progress counts: a transfer that worked and then broke off
  // costs the budget its dead tail, not its useful part.
  idle_spent_ += now() - progress_mark_;
  const double budget = env_.limits().idle_budget_seconds;
  return budget > 0 && idle_spent_ >= budget;
}

// The sink is held by reference and the meter by plain pointer, so both must outlive the returned
// function.
std::function<void()> keep_alive_and_check_function(const UpdateContext& context, TransferMeter* meter) {
  return [&sink = context.progress, meter] {
    sink.keep_alive();
    if (meter) meter->check();
  };
}

}  // namespace brellium
