// Running the application's entry script RUN_APP: inside the launcher's process with the
// embedded Python runtime (packaged mode) or in a separate interpreter (development mode).
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "launcher/base/install_paths.h"

namespace brellium {

// The application ended with an unhandled exception; its traceback has already been written to
// standard error. Deliberately not one of the five failure kinds: nothing on the way out of main
// catches it, so the launcher ends at once without the post-run pass.
class ApplicationCrashed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Runs the entry script and returns the application's exit status. `launcher_command_line` is
// the launcher's own command line (argument 0 first, as platform::command_line gives it); in
// packaged mode the further arguments reach the application's sys.argv, in development mode
// they are not passed on.
// - Missing RUN_APP: writes "run_app.py not found." to standard output and returns 1.
// - Packaged: makes ROOT the current directory, puts ROOT first on sys.path and runs RUN_APP as
//   __main__ on this thread. Normal end 0; an exit request with an integer gives that integer,
//   with anything else (no status, a text) 1, a text being printed to standard error as Python
//   does. An unhandled exception prints its traceback and throws ApplicationCrashed. On return the
//   interpreter stays initialised with its lock released, so the application's threads run on.
//   On Windows, when the runtime (python3XY.dll beside the executable, its standard library)
//   cannot be loaded or started: logs the reason, shows a Chinese notice and throws
//   ApplicationCrashed, so the launcher ends with 1 without the post-run pass.
// - Development: runs python3 (else python) from the PATH with RUN_APP as its only argument in
//   ROOT and returns its status (128 + signal number when a signal ended it). Throws when no
//   interpreter is found or it cannot be started.
int run_app(const InstallPaths& paths, RunMode mode, const std::vector<std::string>& launcher_command_line);

struct WorkerStart;

// Runs a worker process of the packaged application (worker_start.h) and returns its exit
// status. Nothing else of a launcher's start happens; when the runtime cannot start, the reason
// is logged as "Python runtime unavailable: <reason>" and the status is 1, without a notice (a
// worker shows no window: the application that started it sees it fail).
int run_worker(const InstallPaths& paths, const WorkerStart& worker);

// Ends the embedded interpreter if run_app started it: waits for the application's non-daemon
// threads and runs its exit handlers, as Python does at the end of a program. Called once, when
// the launcher is about to end.
void finish_application_runtime();

}  // namespace brellium
