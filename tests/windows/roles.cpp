// What a copy of the test program does when a test starts it with "--role".
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "launcher/app/launcher_main.h"
#include "launcher/app/single_instance.h"
#include "launcher/base/errors.h"
#include "launcher/base/install_paths.h"
#include "launcher/base/json_record.h"
#include "launcher/base/log.h"
#include "launcher/base/platform.h"
#include "launcher/base/text.h"
#include "launcher/install/client_entries.h"
#include "launcher/install/install_package.h"
#include "tests/support/test_env.h"
#include "tests/windows/self_process.h"

namespace brellium::windows_testing {

int run_role(const std::string& role, const std::vector<std::string>& arguments) {
  if (role == "echo-args") {
    // Each argument after the role, from the wide command line, as "[text]" lines on standard
    // output; the working directory on standard error; status 7.
    // With BRELLIUM_TEST_ECHO_FILE set, the lines also go to that file in the working directory.
    auto line = platform::command_line(0, nullptr);
    std::string echoed;
    for (std::size_t i = 3; i < line.size(); ++i) echoed += "[" + line[i] + "]\n";
    std::fwrite(echoed.data(), 1, echoed.size(), stdout);
    std::fprintf(stderr, "cwd=%s\n", path_to_utf8(std::filesystem::current_path()).c_str());
    std::string echo_file = platform::getenv_utf8("BRELLIUM_TEST_ECHO_FILE");
    if (!echo_file.empty()) {
      if (FILE* f = std::fopen(echo_file.c_str(), "wb")) {
        std::fwrite(echoed.data(), 1, echoed.size(), f);
        std::fclose(f);
      }
    }
    return 7;
  }
  // The install root given as the first argument; without one nothing is logged.
  const InstallPaths paths = arguments.empty() ? InstallPaths{} : install_paths_at(std::filesystem::path(arguments[0]));
  if (role == "notify") {
    // notify_user with the texts of the single-instance notice; the exit status tells the test
    // that the call returned.
    notify_user(paths, SINGLE_INSTANCE_NOTICE_TITLE, SINGLE_INSTANCE_NOTICE_MESSAGE);
    return 0;
  }
  if (role == "launcher") {
    // A whole launcher start with the real lock; the passes and the application only report
    // that they ran.
    Passes passes{[] {
                    std::puts("preflight pass ran");
                    return true;
                  },
                  [] {
                    std::puts("update pass ran");
                    return false;
                  }};
    return launcher_main(
        passes,
        [] {
          std::puts("application ran");
          return 0;
        },
        [&] { return acquire_single_instance_lock(paths); });
  }
  if (role == "managed-items") {
    // The items a packaged launcher running as this file would install, joined by "|".
    std::string joined;
    for (const auto& item : managed_items_for_install(RunMode::packaged)) joined += (joined.empty() ? "" : "|") + item;
    std::fwrite(joined.data(), 1, joined.size(), stdout);
    return 0;
  }
  if (role == "whole-client-install") {
    // Installs the whole-client package at the second argument into the root as the update pass
    // does, and is ended by TerminateProcess (status 86) at the rename numbered by the third
    // argument (0: never), holding the update lock. With a fourth argument "refuse-version-file"
    // the move of the new version.json into the root fails, and the installation is undone. Prints
    // "renames N" when it got to the end, "installation failed after N renames: <failure>" otherwise.
    const std::filesystem::path package = path_from_utf8(arguments.at(1));
    const int kill_at = std::stoi(arguments.at(2));
    const bool refuse_version_file = arguments.size() > 3 && arguments[3] == "refuse-version-file";
    int renames = 0;
    testing::TestEnv killing(
        [&](FileOperation operation, const std::filesystem::path& first, const std::filesystem::path& second) {
          if (operation != FileOperation::rename) return;
          if (++renames == kill_at) TerminateProcess(GetCurrentProcess(), 86);
          if (refuse_version_file && second == paths.version_file && first.parent_path().filename() == "new") {
            throw IoError("version.json refused");
          }
        });
    try {
      // Held, as the update pass holds it, for the whole installation.
      std::filesystem::create_directories(paths.state_dir);
      const auto lock = platform::try_lock_file(paths.state_dir / "update.lock");
      if (!lock) throw std::runtime_error("the update lock is taken");
      const std::string version = read_json_file(package / "version.json")["version"].get<std::string>();
      install_package(package, version, UpdateContext{paths, RunMode::packaged, no_progress(), killing}, "",
                      whole_client_items(package, paths));
    } catch (const std::exception& e) {
      std::printf("installation failed after %d renames: %s\n", renames, e.what());
      return 1;
    }
    std::printf("renames %d\n", renames);
    return 0;
  }
  return -1;
}

}  // namespace brellium::windows_testing
