// What a download takes from its caller: the install paths (its log lines go to their log file),
// where its progress texts go, and its clock and pause.
#pragma once

#include <cstdint>
#include <functional>

#include "launcher/base/install_paths.h"
#include "launcher/download/download_limits.h"
#include "launcher/progress/update_progress.h"

namespace brellium {

class TransferMeter;

// The clock and the pause the download driver uses. An empty function means the real one
// (steady clock, thread sleep); tests pass their own so nothing waits for real.
struct DownloadTiming {
  std::function<double()> monotonic_seconds;
  std::function<void(double seconds)> sleep;
  // The time limits of the transfers: the read timeout of the launcher's own client and the
  // limit of one run of the curl tool for a range. Tests shorten them to measure stalls.
  int read_timeout_seconds = DOWNLOAD_TIMEOUT_SECONDS;
  int range_tool_seconds = DOWNLOAD_RANGE_TIMEOUT_SECONDS;
  // The floor and the budget of transfer_meter.h and the probes' limit; tests and benchmarks
  // shorten them.
  std::uint64_t floor_bytes_per_second = DOWNLOAD_FLOOR_BYTES_PER_SECOND;
  double floor_window_seconds = DOWNLOAD_FLOOR_WINDOW_SECONDS;
  double idle_budget_seconds = DOWNLOAD_NO_PROGRESS_BUDGET_SECONDS;
  int probe_timeout_seconds = DOWNLOAD_PROBE_TIMEOUT_SECONDS;
};

struct DownloadContext {
  const InstallPaths& paths;
  ProgressSink& progress;
  DownloadTiming timing = {};
  // The package's size as the version response names it (its optional `size`); 0: not named.
  // A download stops there, and an attempt that announces or receives another size fails.
  std::uint64_t expected_size = 0;
  // The meter of the download under way (set by download_update, which makes its own unless the
  // caller gives one; null elsewhere: no bounds checked).
  TransferMeter* meter = nullptr;

  double monotonic_seconds() const;
  // The pause between attempts; a real pause keeps the progress window serviced meanwhile.
  void sleep(double seconds) const;
  // Services the progress window during a long step (see ProgressSink::keep_alive).
  void keep_alive() const { progress.keep_alive(); }
  // The same as a function, for an HTTP request made on the main thread (never on a worker).
  std::function<void()> keep_alive_function() const {
    return [&sink = progress] { sink.keep_alive(); };
  }
  // keep_alive_function() that also checks the meter's bounds (and throws when one is broken).
  std::function<void()> keep_alive_and_check_function() const;
};

}  // namespace brellium
