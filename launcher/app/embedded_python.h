// The Python runtime embedded in the packaged launcher. Used by run_app only.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "launcher/base/errors.h"
#include "launcher/base/install_paths.h"

namespace brellium {

// The embedded interpreter cannot start: its runtime library cannot be loaded, or its
// initialisation failed (a missing standard library, ...).
class PythonRuntimeError : public LauncherError {
 public:
  // Where it failed: loading the runtime library, or starting the interpreter it holds.
  enum class Stage { load, start };
  PythonRuntimeError(Stage stage, const std::string& text) : LauncherError(text), stage_(stage) {}
  Stage stage() const { return stage_; }

 private:
  Stage stage_;
};

// Runs paths.run_app as the __main__ module of the embedded interpreter (initialising it on
// first use: isolated from the PYTHON* environment and the user site directory, sys.frozen set)
// with paths.root first on sys.path, and returns its exit status as run_app describes it.
// sys.argv is the launcher's command line with argument 0 replaced by the script's path while
// it runs. Returns with the interpreter lock released. Throws ApplicationCrashed after logging
// and printing the traceback of an unhandled exception, PythonRuntimeError when the runtime
// cannot start.
int run_script_in_embedded_python(const InstallPaths& paths, const std::vector<std::string>& launcher_command_line);

struct WorkerStart;

// Runs a worker process of the application (see worker_start.h): the interpreter initialised as
// for the application, ROOT first on sys.path, sys.argv the worker's, and its code as __main__.
// Returns its exit status (an exit request's, 1 after an unhandled exception, whose traceback is
// logged as "Worker process ended by an unhandled exception:" and printed) with the interpreter
// lock released. Throws PythonRuntimeError when the runtime cannot start.
int run_worker_in_embedded_python(const InstallPaths& paths, const WorkerStart& worker);

// The interpreter half of the launcher's self-check: the runtime library loaded (on Windows from
// the executable's directory), its version compared with the headers' (another minor version is
// a PythonRuntimeError of the load stage), the interpreter started as for the application (root
// first on sys.path) and `modules` imported in order. Returns the runtime's version ("3.13.5")
// with the interpreter lock released; PythonRuntimeError when the runtime cannot start,
// LauncherError "cannot import <module>: <error>" for the first module that does not import.
std::string self_check_embedded_python(const InstallPaths& paths, const std::vector<std::string>& modules);

// Finalises the interpreter if it was started (re-taking its lock first). Safe to call always.
void finalize_embedded_python();

}  // namespace brellium
