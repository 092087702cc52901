// The launcher's code reaches Tcl and Tk through the libraries' stub tables, which are filled in
// when the toolkit is first needed (the first window, or the first Tcl value made by the
// launcher's code) rather than at program start: a launcher that shows no window never loads
// the toolkit or its display libraries.
#pragma once

#include <tcl.h>

namespace brellium {

// Makes the launcher's Tcl calls usable: at the first call loads the Tcl library (or finds the
// copy already in the process) and fills in the stub table; cheap afterwards. Throws
// LauncherError when the library cannot be loaded or used.
void require_tcl();

// A new Tcl interpreter, loading Tcl first. Throws LauncherError.
Tcl_Interp* new_tcl_interp();

// Loads Tk into `interp` (Tk_Init) and makes the launcher's Tk calls usable. Returns TCL_ERROR
// with the reason as the interpreter's result when Tk does not start (no display, ...); throws
// LauncherError when the Tk library itself cannot be loaded.
int init_tk(Tcl_Interp* interp);

}  // namespace brellium
