/*
 * Loads the Tcl and Tk libraries on demand and fills the stub tables that the launcher's ordinary
 * Tcl and Tk calls go through. Both new_tcl_interp and init_tk pass through require_tcl before
 * they make any such call. One mutex serialises the loading, and an atomic flag lets later callers
 * skip it. A load that throws leaves the flag unset, so the next call tries again.
 */
#include "launcher/tcl/tcl_loader.h"

#include <tk.h>

#include <atomic>
#include <mutex>
#include <string>

#include "launcher/base/errors.h"
#include "launcher/tcl/tcl_library.h"

namespace brellium {

namespace {

constexpr const char* TCL_VERSION_WANTED = "8.6";

std::mutex loader_mutex;
std::atomic<bool> tcl_ready{false};
int (*tk_init_entry)(Tcl_Interp*) = nullptr;  // guarded by loader_mutex
std::string script_library;                   // written once before tcl_ready is set

template <typename Function>
Function entry_point(void* library, const char* name) {
  return reinterpret_cast<Function>(tcl_library::symbol(library, name));
}

// The stub table comes from an interpreter; a throw-away one made through the library's own
// exported entry points serves.
void load_tcl_locked() {
  std::string error;
  void* library = tcl_library::open(tcl_library::Which::tcl, error);
  if (library == nullptr) throw LauncherError("cannot load the Tcl library: " + error);
  // Looked up by name because the ordinary Tcl calls need the stub table, which is not filled
  // until Tcl_InitStubs succeeds below.
  const auto find_executable = entry_point<void (*)(const char*)>(library, "Tcl_FindExecutable");
  const auto create_interp = entry_point<Tcl_Interp* (*)()>(library, "Tcl_CreateInterp");
  const auto delete_interp = entry_point<void (*)(Tcl_Interp*)>(library, "Tcl_DeleteInterp");
  const auto string_result = entry_point<const char* (*)(Tcl_Interp*)>(library, "Tcl_GetStringResult");
  if (find_executable == nullptr || create_interp == nullptr || delete_interp == nullptr || string_result == nullptr) {
    throw LauncherError("the Tcl library lacks Tcl_CreateInterp");
  }
  find_executable(nullptr);
  Tcl_Interp* interp = create_interp();
  if (interp == nullptr) throw LauncherError("the Tcl library cannot create an interpreter");
  if (Tcl_InitStubs(interp, TCL_VERSION_WANTED, 0) == nullptr) {
    // The result text belongs to the interpreter, so it is copied before the interpreter is
    // deleted.
    const std::string reason = string_result(interp);
    delete_interp(interp);
    throw LauncherError("the Tcl library cannot be used: " + reason);
  }
  delete_interp(interp);
  script_library = tcl_library::script_library_dir(library);
}

}  // namespace

void require_tcl() {
  if (tcl_ready.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(loader_mutex);
  // A thread that waited for the mutex may find the work done by another. Relaxed order is enough
  // here, as the mutex already orders the two threads.
  if (tcl_ready.load(std::memory_order_relaxed)) return;
  load_tcl_locked();
  tcl_ready.store(true, std::memory_order_release);
}

Tcl_Interp* new_tcl_interp() {
  require_tcl();
  Tcl_Interp* interp = Tcl_CreateInterp();
  if (interp == nullptr) throw LauncherError("cannot create a Tcl interpreter");
  // Read by Tcl_Init: set first, it wins over TCL_LIBRARY and Tcl's own search.
  if (!script_library.empty()) {
    Tcl_SetVar2(interp, "tcl_library", nullptr, script_library.c_str(), TCL_GLOBAL_ONLY);
  }
  return interp;
}

int init_tk(Tcl_Interp* interp) {
  require_tcl();
  int (*tk_init)(Tcl_Interp*) = nullptr;
  {
    // Taken only after require_tcl has returned: it locks the same non-recursive mutex, so holding
    // it across that call could deadlock.
    std::lock_guard<std::mutex> lock(loader_mutex);
    if (tk_init_entry == nullptr) {
      std::string error;
      void* library = tcl_library::open(tcl_library::Which::tk, error);
      if (library == nullptr) throw LauncherError("cannot load the Tk library: " + error);
      tk_init_entry = entry_point<int (*)(Tcl_Interp*)>(library, "Tk_Init");
      if (tk_init_entry == nullptr) throw LauncherError("the Tk library lacks Tk_Init");
    }
    // Copied out so that Tk_Init runs without the mutex held.
    tk_init = tk_init_entry;
  }
  if (tk_init(interp) != TCL_OK) return TCL_ERROR;
  // Fills in the Tk stub table from the package Tk_Init has just provided.
  if (Tk_InitStubs(interp, TCL_VERSION_WANTED, 0) == nullptr) return TCL_ERROR;
  return TCL_OK;
}

}  // namespace brellium
