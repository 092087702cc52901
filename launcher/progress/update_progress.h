// The update progress window: a small always-on-top Tk window with a heading, one status text and
// a moving bar, shown while an update is applied. Best-effort: no method fails.
#pragma once

#include <functional>
#include <string>

struct Tcl_Interp;

namespace brellium {

class UpdateProgress {
 public:
  // `window_enabled` is true on Windows; tests construct it enabled to run the real window.
  explicit UpdateProgress(bool window_enabled);
  ~UpdateProgress();
  UpdateProgress(const UpdateProgress&) = delete;
  UpdateProgress& operator=(const UpdateProgress&) = delete;

  void show(const std::string& message);
  void set(const std::string& message);
  void pump();
  void close();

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
  State* state_;
};

// The single progress object of the process (_UPDATE_PROGRESS), created at start-up with no window.
UpdateProgress& update_progress_instance();

void show_update_progress(const std::string& message);
void set_update_progress(const std::string& message);
void close_update_progress();

// Test hook: when set, every call of the three module-wide operations is also reported here
// ("show", "set" or "close", and the text). Not used by the launcher itself.
using ProgressObserver = std::function<void(const std::string& operation, const std::string& text)>;
void set_progress_observer(ProgressObserver observer);

}  // namespace brellium
