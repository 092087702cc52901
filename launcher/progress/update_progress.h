// The update progress window: a small always-on-top Tk window with a heading, one status text and
// a moving bar, shown while an update is applied. Best-effort: no method fails.
#pragma once

#include <string>

#include "launcher/base/install_paths.h"

struct Tcl_Interp;

namespace brellium {

// Where an update reports its progress: the three module-wide operations. The launcher passes the
// progress window of the process (an UpdateProgress); tests pass a recorder of the calls.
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

// The longest a long step runs between two keep_alive calls; the window is serviced at least
// every 100 ms while it is shown.
inline constexpr int KEEP_ALIVE_INTERVAL_MS = 50;

// The progress window. main() creates the single one of the process (_UPDATE_PROGRESS) at
// start-up, with no window, and hands it to the update passes; its module-wide operations call
// show, set and close.
class UpdateProgress : public ProgressSink {
 public:
  // `window_enabled` is true on Windows; tests construct it enabled to run the real window. The
  // methods log their skipped operations to paths.log_file.
  UpdateProgress(bool window_enabled, const InstallPaths& paths);
  ~UpdateProgress() override;
  UpdateProgress(const UpdateProgress&) = delete;
  UpdateProgress& operator=(const UpdateProgress&) = delete;

  void show(const std::string& message);
  void set(const std::string& message);
  void pump();
  void close();

  void show_update_progress(const std::string& message) override { show(message); }
  void set_update_progress(const std::string& message) override { set(message); }
  void close_update_progress() override { close(); }
  // Pumps an open window unless it was pumped within the last few milliseconds.
  void keep_alive() override;

  // Whether a window is open (the root reference is present).
  bool is_open() const;
  // For tests: the interpreter of the open window (nullptr when closed) and the path of its
  // status text widget ("" when closed).
  Tcl_Interp* interpreter() const;
  std::string status_widget() const;

  // The implementation keeps the Tcl interpreter and widget names here.
  struct State;

 private:
  bool window_enabled_;
  InstallPaths paths_;
  State* state_;
};

}  // namespace brellium
