// A start of the packaged launcher as a worker process of the running application. An
// application's multiprocessing starts sys.executable (the launcher) for every worker of a
// spawn-started pool (multiprocessing.Pool, concurrent.futures.ProcessPoolExecutor): for a frozen
// program with "--multiprocessing-fork" and its "name=value" handles, and for the helper
// processes it starts as an interpreter (the resource tracker, the fork server, a spawn with
// multiprocessing.set_executable) with interpreter options and "-c <code>". Such a start runs
// the worker only: no single-instance rule, no update pass, no window, no diagnostics, nothing
// logged unless it fails.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace brellium {

struct WorkerStart {
  // The code the worker's __main__ runs: multiprocessing's own, never the application's.
  std::string code;
  // The worker's sys.argv: the launcher's command line for the frozen form (multiprocessing
  // reads its handles there), "-c" and the arguments after the code for the interpreter form.
  std::vector<std::string> argv;
  // The frozen form ("--multiprocessing-fork"). On Windows multiprocessing then sends no path of
  // the application's main module (a frozen program carries it), so the worker imports the entry
  // script as "__mp_main__" itself before it runs, as multiprocessing does for a script's worker.
  bool frozen_form = false;
};

// The worker a command line (argument 0 first, as platform::command_line gives it) asks for, or
// nothing for an ordinary start. Only multiprocessing's forms count: "--multiprocessing-fork" as
// argument 1, or interpreter options ("-I", "-B", "-Wdefault", "-X utf8", ...) followed by "-c"
// and code that begins with "from multiprocessing.".
std::optional<WorkerStart> worker_start(const std::vector<std::string>& command_line);

}  // namespace brellium
