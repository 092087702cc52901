#include "launcher/progress/update_progress.h"

#include <tcl.h>
#include <tk.h>

#include <chrono>
#include <cmath>
#include <exception>
#include <optional>
#include <vector>

#include "launcher/base/errors.h"
#include "launcher/base/log.h"
#include "launcher/base/platform.h"
#include "launcher/base/text.h"
#include "launcher/font_policy/font_policy_tk.h"
#include "launcher/font_policy/font_runs.h"
#include "launcher/tcl/tcl_call.h"
#include "launcher/tcl/tcl_loader.h"

namespace brellium {

namespace {

constexpr const char* WINDOW_TITLE = "澈岚计算软件正在更新";
constexpr const char* HEADING_TEXT = "正在更新澈岚计算软件";
// The window's size at 96 DPI, in pixels.
constexpr int WINDOW_WIDTH = 430;
constexpr int WINDOW_HEIGHT = 160;
constexpr const char* WINDOW_BACKGROUND = "#f5f7fb";
constexpr const char* HEADING_FOREGROUND = "#102a43";
constexpr const char* STATUS_FOREGROUND = "#486581";
constexpr const char* STATUS_VARIABLE = "brellium_update_status";
constexpr const char* IGNORE_CLOSE_COMMAND = "::brellium_ignore_close_request";
constexpr const char* FRAME = ".frame";
constexpr const char* HEADING = ".frame.heading";
constexpr const char* PROGRESS_BAR = ".frame.progress";
// keep_alive pumps at most this often; callers call it at least every KEEP_ALIVE_INTERVAL_MS.
constexpr auto KEEP_ALIVE_MIN_GAP = std::chrono::milliseconds(20);
// Bound on the events handled by one pump, so a flood of events cannot keep the launcher here.
constexpr int MAX_EVENTS_PER_PUMP = 100000;

std::string failure_text(const std::exception& e) { return e.what(); }

// "430x160", grown by the display's DPI beyond 96: Tk sizes the fonts by the DPI but not the
// window's pixels, and the launcher declares itself DPI aware, so Windows does not stretch it.
std::string window_size(Tcl_Interp* interp) {
  double factor = 1;
  try {
    factor = std::stod(tcl_call(interp, {"tk", "scaling"})) / (96.0 / 72.0);  // pixels per point at 96 DPI
  } catch (const std::exception&) {
    factor = 1;
  }
  if (!(factor > 1.05) || factor > 4) factor = 1;  // 96 DPI (or a display Tk cannot tell) keeps the size
  return std::to_string(std::lround(WINDOW_WIDTH * factor)) + "x" + std::to_string(std::lround(WINDOW_HEIGHT * factor));
}

int ignore_close_request(ClientData, Tcl_Interp*, int, Tcl_Obj* const[]) { return TCL_OK; }

void delete_interpreter(Tcl_Interp* interp) {
  if (interp == nullptr) return;
  Tcl_DeleteInterp(interp);
  // Let Tk flush the destruction to the display.
  for (int i = 0; i < MAX_EVENTS_PER_PUMP && Tcl_DoOneEvent(TCL_DONT_WAIT | TCL_ALL_EVENTS) != 0; ++i) {
  }
}

// Cancels the pending timers (the bar's animation) of an abandoned window, so they do not keep
// firing into it from the event processing of later windows. Best-effort.
void cancel_timers(Tcl_Interp* interp) {
  try {
    Tcl_Obj* pending = Tcl_NewStringObj(tcl_call(interp, {"after", "info"}).c_str(), -1);
    Tcl_IncrRefCount(pending);
    int count = 0;
    Tcl_Obj** ids = nullptr;
    if (Tcl_ListObjGetElements(nullptr, pending, &count, &ids) == TCL_OK) {
      for (int i = 0; i < count; ++i) tcl_call(interp, {"after", "cancel", ids[i]});
    }
    Tcl_DecrRefCount(pending);
  } catch (const std::exception&) {
  }
  Tcl_ResetResult(interp);
}

}  // namespace

struct UpdateProgress::State {
  Tcl_Interp* interp = nullptr;         // the interpreter of the open window
  bool root = false;                    // `root` is present
  bool status_var = false;              // `status_var` is present
  std::optional<std::string> progress;  // path of the progress bar when present
  std::string status_widget;
  // Windows abandoned after a failed pump: never destroyed while the object lives.
  std::vector<Tcl_Interp*> abandoned;
  std::chrono::steady_clock::time_point last_pump{};
};

UpdateProgress::UpdateProgress(bool window_enabled, const InstallPaths& paths)
    : window_enabled_(window_enabled), paths_(paths), state_(new State) {}

UpdateProgress::~UpdateProgress() {
  close();
  for (Tcl_Interp* interp : state_->abandoned) delete_interpreter(interp);
  delete state_;
}

bool UpdateProgress::is_open() const { return state_->root; }

Tcl_Interp* UpdateProgress::interpreter() const { return state_->root ? state_->interp : nullptr; }

std::string UpdateProgress::status_widget() const { return state_->root ? state_->status_widget : std::string(); }

void UpdateProgress::show(const std::string& message) {
  if (!window_enabled_ || state_->root) return;
  Tcl_Interp* interp = nullptr;
  try {
    // The toolkit libraries are loaded here, at the first window, not at program start.
    interp = new_tcl_interp();
    if (Tcl_Init(interp) != TCL_OK || init_tk(interp) != TCL_OK) {
      throw LauncherError(tcl_text(Tcl_GetObjResult(interp)));
    }
    configure_tk_fonts(interp, ".");
    tcl_call(interp, {"wm", "title", ".", WINDOW_TITLE});
    tcl_call(interp, {"wm", "geometry", ".", window_size(interp)});
    tcl_call(interp, {"wm", "resizable", ".", 0, 0});
    tcl_call(interp, {".", "configure", "-background", WINDOW_BACKGROUND});
    // An empty handler would restore Tk's default (destroy), so the close request gets a
    // command that does nothing.
    Tcl_CreateObjCommand(interp, IGNORE_CLOSE_COMMAND, ignore_close_request, nullptr, nullptr);
    tcl_call(interp, {"wm", "protocol", ".", "WM_DELETE_WINDOW", IGNORE_CLOSE_COMMAND});
    try {
      tcl_call(interp, {"wm", "attributes", ".", "-topmost", 1});
    } catch (const Failure&) {
      // The window is shown without staying on top.
    }
    if (platform::is_windows()) {
      // The executable's own icon (its resources) instead of Tk's feather; Tk reads it from the
      // program file.
      try {
        tcl_call(interp, {"wm", "iconbitmap", ".", "-default", path_to_utf8(platform::executable_path())});
      } catch (const Failure&) {
        // Tk's icon stays.
      }
    }
    tcl_call(interp, {"frame", FRAME, "-background", WINDOW_BACKGROUND, "-padx", 26, "-pady", 22});
    tcl_call(interp, {"pack", FRAME, "-fill", "both", "-expand", 1});
    tcl_call(interp, {"label", HEADING, "-text", HEADING_TEXT, "-background", WINDOW_BACKGROUND, "-foreground",
                      HEADING_FOREGROUND, "-font", tcl_list({FONT_FAMILY, 15, "bold"})});
    tcl_call(interp, {"pack", HEADING, "-anchor", "w"});
    Tcl_Obj* text = Tcl_NewStringObj(message.data(), static_cast<int>(message.size()));
    if (Tcl_SetVar2Ex(interp, STATUS_VARIABLE, nullptr, text, TCL_GLOBAL_ONLY | TCL_LEAVE_ERR_MSG) == nullptr) {
      throw LauncherError(tcl_text(Tcl_GetObjResult(interp)));
    }
    const std::string status =
        mixed_tk_label(interp, FRAME, STATUS_VARIABLE, 10, WINDOW_BACKGROUND, STATUS_FOREGROUND, 2);
    tcl_call(interp, {"pack", status, "-fill", "x", "-pady", 8});
    tcl_call(interp, {"ttk::progressbar", PROGRESS_BAR, "-mode", "indeterminate"});
    tcl_call(interp, {"pack", PROGRESS_BAR, "-fill", "x"});
    tcl_call(interp, {PROGRESS_BAR, "start", 10});

    state_->interp = interp;
    state_->root = true;
    state_->status_var = true;
    state_->progress = PROGRESS_BAR;
    state_->status_widget = status;
  } catch (const std::exception& e) {
    log(paths_, "Update progress window skipped: " + failure_text(e));
    // A partly built window would stay on top with nobody to close it: tear it down.
    delete_interpreter(interp);
    return;
  }
  pump();
}

void UpdateProgress::set(const std::string& message) {
  if (!state_->root || !state_->status_var) return;
  try {
    Tcl_Obj* text = Tcl_NewStringObj(message.data(), static_cast<int>(message.size()));
    if (Tcl_SetVar2Ex(state_->interp, STATUS_VARIABLE, nullptr, text, TCL_GLOBAL_ONLY | TCL_LEAVE_ERR_MSG) == nullptr) {
      std::string error = tcl_text(Tcl_GetObjResult(state_->interp));
      Tcl_ResetResult(state_->interp);
      throw LauncherError(error);
    }
  } catch (const std::exception& e) {
    log(paths_, "Update progress update skipped: " + failure_text(e));
    return;
  }
  pump();
}

void UpdateProgress::keep_alive() {
  if (!state_->root) return;
  if (std::chrono::steady_clock::now() - state_->last_pump < KEEP_ALIVE_MIN_GAP) return;
  pump();
}

void UpdateProgress::pump() {
  if (!state_->root) return;
  state_->last_pump = std::chrono::steady_clock::now();
  try {
    // Any Tk command fails once the root window is gone ("application has been destroyed").
    if (tcl_call(state_->interp, {"winfo", "exists", "."}) != "1") throw LauncherError("the window is gone");
    tcl_call(state_->interp, {"update", "idletasks"});
    for (int i = 0; i < MAX_EVENTS_PER_PUMP && Tcl_DoOneEvent(TCL_DONT_WAIT | TCL_ALL_EVENTS) != 0; ++i) {
    }
    // The root window must still be there; a window destroyed behind our back is abandoned.
    if (Tk_MainWindow(state_->interp) == nullptr) throw LauncherError(tcl_text(Tcl_GetObjResult(state_->interp)));
  } catch (const std::exception& e) {
    log(paths_, "Update progress pump skipped: " + failure_text(e));
    cancel_timers(state_->interp);
    state_->abandoned.push_back(state_->interp);
    state_->interp = nullptr;
    state_->root = false;
    state_->status_var = false;
    state_->progress.reset();
    state_->status_widget.clear();
  }
}

void UpdateProgress::close() {
  if (!state_->root) return;
  Tcl_Interp* interp = state_->interp;
  try {
    if (state_->progress) tcl_call(interp, {*state_->progress, "stop"});
    tcl_call(interp, {"destroy", "."});
  } catch (const std::exception& e) {
    log(paths_, "Update progress close skipped: " + failure_text(e));
  }
  state_->interp = nullptr;
  state_->root = false;
  state_->status_var = false;
  state_->progress.reset();
  state_->status_widget.clear();
  delete_interpreter(interp);
}

}  // namespace brellium
