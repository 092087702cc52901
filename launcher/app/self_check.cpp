/*
 * Decides whether the launcher was started for a self-check, gathers the modules to import and
 * reports the outcome as one line and an exit status. The helpers signal trouble by throwing, and
 * run_self_check turns each standard exception into the "failed" line.
 */
#include "launcher/app/self_check.h"

#include <exception>
#include <filesystem>

#include "launcher/app/embedded_python.h"
#include "launcher/base/errors.h"
#include "launcher/base/json_record.h"

namespace brellium {

bool is_self_check(const std::vector<std::string>& command_line) {
  return command_line.size() == 2 && command_line[1] == SELF_CHECK_ARGUMENT;
}

std::vector<std::string> self_check_modules(const InstallPaths& paths) {
  std::vector<std::string> modules = {"encodings", "site"};
  std::error_code ec;
  if (!std::filesystem::exists(paths.version_file, ec)) return modules;
  const Record version = read_json_file(paths.version_file);
  // A top level that is not an object is treated like an absent member, leaving the two default
  // modules.
  const auto member = version.is_object() ? version.find(SELF_CHECK_MODULES_MEMBER) : version.end();
  if (member == version.end() || member->is_null()) return modules;
  const std::string refused =
      std::string("version.json ") + SELF_CHECK_MODULES_MEMBER + " is not a list of module names";
  if (!member->is_array()) throw LauncherError(refused);
  for (const Record& name : *member) {
    // One bad entry refuses the whole list: ["json", ""] throws after "json" was added, and the
    // partial list is discarded.
    if (!name.is_string() || name.get<std::string>().empty()) throw LauncherError(refused);
    modules.push_back(name.get<std::string>());
  }
  return modules;
}

int run_self_check(const InstallPaths& paths, bool packaged, std::ostream& out) {
  std::string line;
  // Starts as failed, so only a run that reaches the end of the try block reports success.
  int status = EXIT_SELF_CHECK_FAILED;
  try {
    if (!packaged) throw LauncherError("the development launcher has no embedded runtime");
    const std::vector<std::string> modules = self_check_modules(paths);
    const std::string version = self_check_embedded_python(paths, modules);
    line = "passed: Python " + version + ", " + std::to_string(modules.size()) + " modules";
    status = EXIT_SELF_CHECK_PASSED;
  } catch (const std::exception& e) {
    line = std::string("failed: ") + e.what();
  }
  out << "brellium_launcher self-check " << line << std::endl;
  return status;
}

}  // namespace brellium
