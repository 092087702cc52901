// The update progress window: a small always-on-top Tk window with a heading, one status text and
// a moving bar, shown while an update is applied. Best-effort: no method fails.
#pragma once

#include <string>

#include "launcher/base/install_paths.h"
#include "launcher/base/progress_sink.h"

struct Tcl_Interp;

namespace brellium {

// The progress window. main() creates the single one of the process (a local object of main(),
// not a global) at start-up, with no window, and hands it to the update passes; its three
// ProgressSink operations call show, set and close.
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
