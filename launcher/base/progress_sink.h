// Where an update reports its progress: the three operations of the progress window. The launcher
// passes the progress window of the process (progress/update_progress.h); tests pass a recorder of
// the calls. In the base layer so that the download, the installation and the passes report to it
// without depending on the window.
#pragma once

#include <string>

namespace brellium {

class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  virtual void show_update_progress(const std::string& message) = 0;
  virtual void set_update_progress(const std::string& message) = 0;
  virtual void close_update_progress() = 0;
  // Called by the long steps of an update (waiting for the server or the range workers, the
  // pauses between attempts, reading, unpacking and copying files) at least every
  // KEEP_ALIVE_INTERVAL_MS, on the main thread: the window is serviced without a new text. A sink
  // without a window does nothing.
  virtual void keep_alive() {}
};

// A sink that shows nothing, for a step run without a window (a tool, a benchmark, a test that does
// not look at the texts).
inline ProgressSink& no_progress() {
  static class : public ProgressSink {
    void show_update_progress(const std::string&) override {}
    void set_update_progress(const std::string&) override {}
    void close_update_progress() override {}
  } sink;
  return sink;
}

// The longest a long step runs between two keep_alive calls, so a shown window is serviced about
// every 50 ms (UpdateProgress::keep_alive pumps unless it pumped in the last 20 ms).
inline constexpr int KEEP_ALIVE_INTERVAL_MS = 50;

}  // namespace brellium
