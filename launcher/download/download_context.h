// What a download takes from its caller: the install paths (its log lines go to their log file),
// where its progress texts go, and the surroundings (its clock, pause, free space and limits).
#pragma once

#include <cstdint>
#include <functional>

#include "launcher/base/env.h"
#include "launcher/base/install_paths.h"
#include "launcher/download/download_limits.h"
#include "launcher/base/progress_sink.h"

namespace brellium {

class TransferMeter;

struct DownloadContext {
  const InstallPaths& paths;
  ProgressSink& progress;
  // The clock, pause, free space and limits the download goes by.
  Env& env;
  // The package's size as the version response names it (its optional `size`); 0: not named.
  // A download stops there, and an attempt that announces or receives another size fails.
  std::uint64_t expected_size = 0;
  // The meter of the download under way (set by download_update, which makes its own unless the
  // caller gives one; null elsewhere: no bounds checked).
  TransferMeter* meter = nullptr;

  double monotonic_seconds() const { return env.monotonic_seconds(); }
  // The pause between attempts; a real pause keeps the progress window serviced meanwhile.
  void sleep(double seconds) const;
  // Services the progress window during a long step (see ProgressSink::keep_alive).
  void keep_alive() const { progress.keep_alive(); }
  // The same as a function, for an HTTP request made on the main thread (never on a worker).
  std::function<void()> keep_alive_function() const {
    return [&sink = progress] { sink.keep_alive(); };
  }
  // The limits of download_limits.h in force (Env::limit).
  int read_timeout_seconds() const;
  int range_tool_seconds() const;
  int probe_timeout_seconds() const;
  std::uint64_t floor_bytes_per_second() const;
  double floor_window_seconds() const;
  double idle_budget_seconds() const;
  // keep_alive_function() that also checks the meter's bounds (and throws when one is broken).
  std::function<void()> keep_alive_and_check_function() const;
};

}  // namespace brellium
