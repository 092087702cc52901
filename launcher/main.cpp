// Thin entry point; the run mode is fixed for each executable when it is built.
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "launcher/app/launcher_main.h"
#include "launcher/app/run_app.h"
#include "launcher/app/self_check.h"
#include "launcher/app/worker_start.h"
#include "launcher/base/env.h"
#include "launcher/base/install_paths.h"
#include "launcher/base/platform.h"
#include "launcher/passes/new_launcher_record.h"
#include "launcher/passes/update_passes.h"
#include "launcher/progress/update_progress.h"

int main(int argc, char** argv) {
  using namespace brellium;
  int status = 1;
  try {
    const RunMode mode = BRELLIUM_PACKAGED ? RunMode::packaged : RunMode::development;
    const InstallPaths paths = install_paths_at(install_root_from_executable());
    // The program this process runs, before a repair can move it aside.
    const std::filesystem::path executable = platform::executable_path();
    const std::string executable_identity = platform::entry_identity(executable);
    const std::vector<std::string> command_line = platform::command_line(argc, argv);
    // The self-check of a staged launcher: nothing else runs.
    if (is_self_check(command_line)) {
      status = run_self_check(paths, mode == RunMode::packaged, std::cout);
      finish_application_runtime();
      return status;
    }
    // A worker process the application started through multiprocessing: the worker only.
    if (mode == RunMode::packaged) {
      if (std::optional<WorkerStart> worker = worker_start(command_line)) {
        status = run_worker(paths, *worker);
        finish_application_runtime();
        return status;
      }
    }
    // The single progress window of the process, with no window until an update.
    UpdateProgress progress_window(platform::is_windows(), paths);
    const UpdateContext context{.paths = paths, .mode = mode, .progress = progress_window, .env = Env::standard()};
    // After the application has run in this process its runtime is loaded and stays so.
    const UpdateContext after_run{.paths = paths,
                                  .mode = mode,
                                  .progress = progress_window,
                                  .env = Env::standard(),
                                  .runtime_loaded = mode == RunMode::packaged};
    bool application_ran = false;

    // The update passes the launcher runs around the application.
    const Passes passes{[&] { return preflight_update_before_run(context); },
                        [&] { return try_check_and_update(application_ran ? after_run : context); },
                        // The record of the installation is compared at the first repair only: the
                        // second one, just before the application, looks for another launcher's journal.
                        [&, first = true]() mutable {
                          const bool check_record = std::exchange(first, false);
                          return repair_interrupted_installation(context, check_record);
                        },
                        [&] { note_launcher_start(context, executable, executable_identity); }};

    status = launcher_main(
        passes,
        [&] {
          application_ran = true;
          return run_app(paths, mode, command_line);
        },
        [&] { return acquire_single_instance_lock(paths); });
  } catch (const ApplicationCrashed&) {
    status = 1;  // the traceback or notice has been shown; no post-run pass
  } catch (const std::exception& e) {
    std::cerr << "brellium_launcher: " << e.what() << std::endl;
    status = 1;
  }
  finish_application_runtime();
  return status;
}
