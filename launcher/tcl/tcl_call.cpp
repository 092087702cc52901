/*
 * Turns C++ text, numbers and existing Tcl values into reference-counted words and runs them as
 * one Tcl command. Each TclWord holds one reference from construction to destruction, so the raw
 * pointers gathered for a call stay valid while it runs. A command that fails surfaces as a
 * LauncherError.
 */
#include "launcher/tcl/tcl_call.h"

#include "launcher/base/errors.h"
#include "launcher/tcl/tcl_loader.h"

namespace brellium {

namespace {
// Every way into Tcl below starts with require_tcl(), so that the library is loaded on first use
// (a value made elsewhere in the process still needs the stub table to be freed).
Tcl_Obj* retained(Tcl_Obj* value) {
  require_tcl();
  Tcl_IncrRefCount(value);
  return value;
}

// The length is passed explicitly because a string_view need not end in a null byte.
Tcl_Obj* new_text(std::string_view text) {
  require_tcl();
  return retained(Tcl_NewStringObj(text.data(), static_cast<int>(text.size())));
}
Tcl_Obj* new_number(int number) {
  require_tcl();
  return retained(Tcl_NewIntObj(number));
}
}  // namespace

TclWord::TclWord(std::string_view text) : value_(new_text(text)) {}
TclWord::TclWord(const char* text) : TclWord(std::string_view(text)) {}
TclWord::TclWord(const std::string& text) : TclWord(std::string_view(text)) {}
TclWord::TclWord(int number) : value_(new_number(number)) {}
TclWord::TclWord(Tcl_Obj* value) : value_(retained(value)) {}
TclWord::TclWord(const TclWord& other) : value_(retained(other.value_)) {}
TclWord::~TclWord() { Tcl_DecrRefCount(value_); }

// The list is returned with a reference count of zero. Wrapping it in a TclWord takes the first
// reference, and dropping the last one frees it.
Tcl_Obj* tcl_list(const std::vector<TclWord>& words) {
  require_tcl();
  Tcl_Obj* list = Tcl_NewListObj(0, nullptr);
  for (const TclWord& word : words) Tcl_ListObjAppendElement(nullptr, list, word.value());
  return list;
}

std::string tcl_text(Tcl_Obj* value) {
  require_tcl();
  int length = 0;
  const char* bytes = Tcl_GetStringFromObj(value, &length);
  return std::string(bytes, static_cast<std::size_t>(length));
}

std::string tcl_call(Tcl_Interp* interp, const std::vector<TclWord>& words) {
  require_tcl();
  std::vector<Tcl_Obj*> objv;
  objv.reserve(words.size());
  for (const TclWord& word : words) objv.push_back(word.value());
  const int code = Tcl_EvalObjv(interp, static_cast<int>(objv.size()), objv.data(), TCL_EVAL_GLOBAL);
  // Copied before the reset below, which clears the interpreter's result and with it the error
  // text.
  std::string result = tcl_text(Tcl_GetObjResult(interp));
  if (code != TCL_OK) {
    Tcl_ResetResult(interp);
    throw LauncherError(result.empty() ? "Tcl command failed" : result);
  }
  return result;
}

}  // namespace brellium
