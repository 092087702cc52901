// Opening the Tcl and Tk shared libraries while the launcher runs (dlopen / LoadLibrary), so that
// the toolkit and its display libraries are only loaded by a process that shows a window.
#pragma once

#include <string>

namespace brellium::tcl_library {

enum class Which { tcl, tk };

// Opens the library (or finds it already loaded in the process). Returns null and sets `error`
// to the system's text when it cannot be loaded. The library is never unloaded.
void* open(Which which, std::string& error);

// Address of an exported function of an open library; null when it is missing.
void* symbol(void* library, const char* name);

}  // namespace brellium::tcl_library
