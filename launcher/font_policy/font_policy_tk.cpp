/*
 * Applies the font policy to a Tk interpreter in two independent ways. One picks the installed
 * Chinese family and writes it into the named fonts, the option database and the themed style. The
 * other builds a text widget that mirrors a global variable: a write trace calls refresh, which
 * splits the value and inserts each run under its tag. A heap record links widget, variable and
 * trace and is owned by a Tcl command; the widget's <Destroy> binding calls that command, which
 * ends the trace and deletes itself, freeing the record.
 */
#include "launcher/font_policy/font_policy_tk.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "launcher/base/errors.h"
#include "launcher/font_policy/font_runs.h"
#include "launcher/tcl/tcl_call.h"
#include "launcher/tcl/tcl_loader.h"

namespace brellium {

namespace {

// Tcl's own list parser keeps names with blanks, such as {Times New Roman}, in one piece. On a
// malformed list the message is copied before the interpreter's result is cleared, then thrown.
std::vector<std::string> list_elements(Tcl_Interp* interp, const std::string& list_text) {
  Tcl_Obj* list = Tcl_NewStringObj(list_text.data(), static_cast<int>(list_text.size()));
  Tcl_IncrRefCount(list);
  int count = 0;
  Tcl_Obj** items = nullptr;
  std::vector<std::string> out;
  if (Tcl_ListObjGetElements(interp, list, &count, &items) != TCL_OK) {
    Tcl_DecrRefCount(list);
    std::string message = tcl_text(Tcl_GetObjResult(interp));
    Tcl_ResetResult(interp);
    throw LauncherError(message);
  }
  for (int i = 0; i < count; ++i) out.push_back(tcl_text(items[i]));
  Tcl_DecrRefCount(list);
  return out;
}

// Built as a list so that Tcl braces a family with blanks. In the plain text "Times New Roman 12"
// Tk would take "Times" as the family and "New" as the size.
Tcl_Obj* font_description(std::string_view family, int size) { return tcl_list({family, size}); }

// What one mixed label needs after it is created: the trace and the destruction handler.
struct MixedLabel {
  Tcl_Interp* interp;
  std::string widget;
  std::string variable;
  std::string command;  // the per-label destruction command
  std::string error;    // the last refresh failure, handed to Tcl by the trace
  // True from a successful Tcl_TraceVar2 until untrace, which makes a second untrace harmless.
  bool traced = false;
};

void refresh(MixedLabel& label) {
  Tcl_Obj* value = Tcl_GetVar2Ex(label.interp, label.variable.c_str(), nullptr, TCL_GLOBAL_ONLY);
  // An unset variable shows as an empty label.
  const std::string text = value != nullptr ? tcl_text(value) : std::string();
  // One insert command carries all runs as pairs of text and tag: "abc下载" gives the three words
  // here, then abc, western, 下载, chinese.
  std::vector<TclWord> insert = {label.widget, "insert", "end"};
  for (const FontRun& run : font_runs(text)) {
    insert.emplace_back(run.text);
    insert.emplace_back(run.family == FONT_FAMILY ? "chinese" : "western");
  }
  // A disabled text widget ignores insert and delete from code as well, so it is enabled just for
  // the change.
  tcl_call(label.interp, {label.widget, "configure", "-state", "normal"});
  tcl_call(label.interp, {label.widget, "delete", "1.0", "end"});
  // Three words mean that there is no run, and Tk rejects an insert without text.
  if (insert.size() > 3) tcl_call(label.interp, insert);
  tcl_call(label.interp, {label.widget, "configure", "-state", "disabled"});
}

// A null result lets the write succeed; a string makes it fail with that message. Tcl reads the
// string after the return, so it lives in the label and not in a local.
char* refresh_on_write(ClientData data, Tcl_Interp*, const char*, const char*, int flags) {
  auto* label = static_cast<MixedLabel*>(data);
  if ((flags & TCL_INTERP_DESTROYED) != 0) return nullptr;
  try {
    refresh(*label);
    return nullptr;
  } catch (const Failure& failure) {
    label->error = failure.what();
    return label->error.data();
  }
}

void untrace(MixedLabel& label) {
  if (!label.traced) return;
  // Flags, callback and data must match those given to Tcl_TraceVar2, or Tcl finds no such trace
  // and leaves it in place.
  Tcl_UntraceVar2(label.interp, label.variable.c_str(), nullptr, TCL_GLOBAL_ONLY | TCL_TRACE_WRITES, refresh_on_write,
                  &label);
  label.traced = false;
}

// Bound to <Destroy> of the label with the destroyed window's path (%W) as its one argument;
// Destroy events of the label's children reach the label's binding too and are ignored.
int on_destroy(ClientData data, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  auto* label = static_cast<MixedLabel*>(data);
  if (objc != 2) {
    Tcl_WrongNumArgs(interp, 1, objv, "window");
    return TCL_ERROR;
  }
  if (tcl_text(objv[1]) != label->widget) return TCL_OK;
  untrace(*label);
  // Frees `label` through delete_label; nothing may touch it afterwards.
  Tcl_DeleteCommand(interp, label->command.c_str());
  return TCL_OK;
}

// Tcl calls this however the command goes: through on_destroy, a failed set-up or the end of the
// interpreter. The trace holds a pointer to the label and so must go first.
void delete_label(ClientData data) {
  auto* label = static_cast<MixedLabel*>(data);
  untrace(*label);
  delete label;
}

// Shared by all interpreters of the process, so a number is not handed out twice until the counter
// wraps.
std::atomic<unsigned> label_counter{0};

}  // namespace

bool configure_tk_fonts(Tcl_Interp* interp, const std::string& root) {
  require_tcl();
  const std::vector<std::string> families =
      list_elements(interp, tcl_call(interp, {"font", "families", "-displayof", root}));
  const auto installed = [&](std::string_view family) {
    return std::find(families.begin(), families.end(), family) != families.end();
  };
  // Stays at this name when no alias is found, and the final check then returns false.
  std::string_view selected = FONT_FAMILY;
  for (std::string_view alias : FONT_ALIASES) {
    if (installed(alias)) {
      selected = alias;
      break;
    }
  }
  for (const std::string& name : list_elements(interp, tcl_call(interp, {"font", "names"}))) {
    const std::string_view family = name == "TkFixedFont" ? LATIN_FONT : selected;
    tcl_call(interp, {"font", "configure", name, "-family", family});
  }
  tcl_call(interp, {"option", "add", "*Font", font_description(selected, 11)});
  tcl_call(interp, {"ttk::style", "configure", ".", "-font", font_description(selected, 11)});
  return installed(selected) && installed(LATIN_FONT);
}

std::string mixed_tk_label(Tcl_Interp* interp, const std::string& parent, const std::string& variable, int size,
                           const std::string& background, const std::string& foreground, int height) {
  require_tcl();
  // The root's path is already the separator: its children are ".name", not "..name".
  const std::string prefix = parent == "." ? "." : parent + ".";
  std::string widget;
  do {
    widget = prefix + "mixed_label" + std::to_string(++label_counter);
  } while (tcl_call(interp, {"winfo", "exists", widget}) != "0");

  // Options and their values side by side.
  // clang-format off
  tcl_call(interp, {"text", widget, "-height", height, "-width", 1, "-wrap", "word", "-borderwidth", 0,
                    "-highlightthickness", 0, "-background", background, "-foreground", foreground,
                    "-cursor", "arrow", "-takefocus", 0, "-font", font_description(FONT_FAMILY, size)});
  // clang-format on
  tcl_call(interp, {widget, "tag", "configure", "chinese", "-font", font_description(FONT_FAMILY, size)});
  tcl_call(interp, {widget, "tag", "configure", "western", "-font", font_description(LATIN_FONT, size)});

  auto* label = new MixedLabel{
      interp, widget, variable, "::brellium_mixed_label_destroyed_" + widget.substr(widget.rfind('.') + 1), {}};
  // Once this succeeds the command owns the label, and deleting the command is the way to free it.
  // On failure it is still ours to delete.
  if (Tcl_CreateObjCommand(interp, label->command.c_str(), on_destroy, label, delete_label) == nullptr) {
    delete label;
    throw LauncherError("cannot create the label's destruction handler");
  }
  try {
    if (Tcl_TraceVar2(interp, variable.c_str(), nullptr, TCL_GLOBAL_ONLY | TCL_TRACE_WRITES, refresh_on_write, label) !=
        TCL_OK) {
      throw LauncherError(tcl_text(Tcl_GetObjResult(interp)));
    }
    label->traced = true;
    // The command name and "%W" are fixed words; Tk substitutes %W as a properly quoted word.
    tcl_call(interp, {"bind", widget, "<Destroy>", "+" + label->command + " %W"});
    // The trace fires on later writes only, so the present value is shown here.
    refresh(*label);
  } catch (...) {
    Tcl_DeleteCommand(interp, label->command.c_str());
    throw;
  }
  return widget;
}

}  // namespace brellium
