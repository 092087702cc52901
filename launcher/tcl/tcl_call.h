// Calling Tcl commands with every word passed as a separate value: no text is ever put together
// into a script, so outside text can never be evaluated as Tcl.
#pragma once

#include <tcl.h>

#include <string>
#include <string_view>
#include <vector>

namespace brellium {

// One word of a command: a piece of text or a ready Tcl value (for lists).
class TclWord {
 public:
  TclWord(std::string_view text);    // NOLINT: implicit on purpose
  TclWord(const char* text);         // NOLINT
  TclWord(const std::string& text);  // NOLINT
  TclWord(int number);               // NOLINT
  TclWord(Tcl_Obj* value);           // NOLINT: takes a reference
  TclWord(const TclWord& other);
  TclWord& operator=(const TclWord&) = delete;
  ~TclWord();
  Tcl_Obj* value() const { return value_; }

 private:
  Tcl_Obj* value_;
};

// A Tcl list made of the given words, e.g. a font description {family size weight}.
Tcl_Obj* tcl_list(const std::vector<TclWord>& words);

// Runs one command at global level. Returns the result text; throws LauncherError carrying
// Tcl's error text when the command fails.
std::string tcl_call(Tcl_Interp* interp, const std::vector<TclWord>& words);

// Tcl_Obj text as a std::string (Tcl's internal UTF-8).
std::string tcl_text(Tcl_Obj* value);

}  // namespace brellium
