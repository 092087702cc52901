#include "launcher/app/run_app.h"

#include <filesystem>
#include <iostream>

#include "launcher/base/development_interpreter.h"
#include "launcher/app/embedded_python.h"
#include "launcher/base/errors.h"
#include "launcher/base/install_paths.h"
#include "launcher/base/platform.h"
#include "launcher/base/text.h"

namespace brellium {

namespace {

std::filesystem::path development_interpreter() {
  if (auto found = find_development_interpreter()) return *found;
  throw LauncherError("no python3 or python interpreter found on the executable search path");
}

}  // namespace

int run_app(const InstallPaths& paths, RunMode mode, const std::vector<std::string>& launcher_command_line) {
  std::error_code ec;
  if (!std::filesystem::exists(paths.run_app, ec)) {
    std::cout << "run_app.py not found.\n" << std::flush;
    return 1;
  }
  if (mode == RunMode::packaged) {
    // ROOT stays the current directory for the rest of the process, the post-run pass included.
    std::filesystem::current_path(paths.root);
    return run_script_in_embedded_python(paths, launcher_command_line);
  }
  return platform::run_child_and_wait(development_interpreter(), {path_to_utf8(paths.run_app)}, paths.root);
}

void finish_application_runtime() { finalize_embedded_python(); }

}  // namespace brellium
