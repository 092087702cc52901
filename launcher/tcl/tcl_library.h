// Opening the Tcl and Tk shared libraries while the launcher runs (dlopen / LoadLibrary), so that
// the toolkit and its display libraries are only loaded by a process that shows a window.
#pragma once

#include <string>

namespace brellium::tcl_library {

enum class Which { tcl, tk };

// Opens the library (or finds it already loaded in the process). Returns null and sets `error`
// to the system's text when it cannot be loaded. The library is never unloaded.
void* open(Which which, std::string& error);

// Tcl's script library when the process has to name it, as UTF-8 with "/" separators: on Windows
// the directory tcl\tcl8.6 beside the loaded Tcl DLL when it holds init.tcl (the flat install
// root, which Tcl's own search, <DLL directory>\..\lib\tcl8.6, misses). Empty otherwise: Tcl
// then finds its script library by itself. Tk's is found beside it (tcl\tk8.6).
std::string script_library_dir(void* tcl_library);

// Address of an exported function of an open library; null when it is missing.
void* symbol(void* library, const char* name);

}  // namespace brellium::tcl_library
