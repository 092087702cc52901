// Thin entry point; the run mode is fixed for each executable when it is built.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "launcher/passes/update_passes.h"
#include "launcher/shell/install_paths.h"
#include "launcher/shell/launcher_main.h"
#include "launcher/shell/platform.h"
#include "launcher/shell/run_app.h"

int main(int argc, char** argv) {
  using namespace brellium;
  int status = 1;
  try {
    set_run_mode(BRELLIUM_PACKAGED ? RunMode::packaged : RunMode::development);
    set_install_root(install_root_from_executable());
    const std::vector<std::string> command_line = platform::command_line(argc, argv);

    // The update passes the launcher runs around the application.
    const Passes passes{preflight_update_before_run, try_check_and_update};

    status = launcher_main(passes, [&] { return run_app(command_line); });
  } catch (const ApplicationCrashed&) {
    status = 1;  // the traceback is already on standard error; no post-run pass
  } catch (const std::exception& e) {
    std::cerr << "brellium_launcher: " << e.what() << std::endl;
    status = 1;
  }
  finish_application_runtime();
  return status;
}
