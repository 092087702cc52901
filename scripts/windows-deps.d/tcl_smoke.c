/* tcl86.dll loads at run time, creates an interpreter, finds its script library and evaluates;
   tk86.dll loads and exports Tk_Init. Usage: tcl_smoke BIN_DIR TCL_LIBRARY_DIR */
#define USE_TCL_STUBS
#include <tcl.h>
#include <windows.h>
#include <stdio.h>
#include <string.h>

/* Loads the DLLs from BIN_DIR and reports through the exit status: 2 for a wrong argument count, 1
   for a failed step, 0 when both pass. The Tcl calls must keep their order: plain exports, stubs,
   library path, Tcl_Init, script. */
typedef Tcl_Interp *(*create_interp_fn)(void);
typedef void (*find_executable_fn)(const char *);

int main(int argc, char **argv) {
  if (argc != 3) return 2;
  char path[MAX_PATH];
  snprintf(path, sizeof path, "%s\\tcl86.dll", argv[1]);
  HMODULE tcl = LoadLibraryA(path);
  if (!tcl) { printf("cannot load %s\n", path); return 1; }
  /* With USE_TCL_STUBS, Tcl calls go through a table that Tcl_InitStubs fills, so these two,
     needed earlier, come straight from the DLL. */
  find_executable_fn find_executable = (find_executable_fn)GetProcAddress(tcl, "Tcl_FindExecutable");
  create_interp_fn create_interp = (create_interp_fn)GetProcAddress(tcl, "Tcl_CreateInterp");
  if (!find_executable || !create_interp) return 1;
  find_executable(argv[0]);
  Tcl_Interp *interp = create_interp();
  if (!Tcl_InitStubs(interp, "8.6", 0)) { puts("stubs failed"); return 1; }
  Tcl_SetVar(interp, "tcl_library", argv[2], TCL_GLOBAL_ONLY);
  if (Tcl_Init(interp) != TCL_OK) { printf("Tcl_Init: %s\n", Tcl_GetStringResult(interp)); return 1; }
  if (Tcl_Eval(interp, "format {%s %s %s} [info patchlevel] [expr {6*7}] [encoding system]") != TCL_OK) return 1;
  printf("tcl: %s\n", Tcl_GetStringResult(interp));
  /* Nine characters cover "8.6.13 42"; the system encoding after them varies by machine and is
     only printed. */
  int ok = strncmp(Tcl_GetStringResult(interp), "8.6.13 42", 9) == 0;
  snprintf(path, sizeof path, "%s\\tk86.dll", argv[1]);
  HMODULE tk = LoadLibraryA(path);
  ok = ok && tk && GetProcAddress(tk, "Tk_Init");
  printf("tk86.dll %s\n", tk ? "loaded" : "missing");
  Tcl_DeleteInterp(interp);
  puts(ok ? "tcl smoke ok" : "tcl smoke FAILED");
  return ok ? 0 : 1;
}
