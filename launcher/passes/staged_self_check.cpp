#include "launcher/passes/staged_self_check.h"

#include <chrono>
#include <optional>
#include <string>

#include "launcher/base/child_process.h"
#include "launcher/base/errors.h"
#include "launcher/base/file_system.h"
#include "launcher/base/log.h"
#include "launcher/base/platform.h"
#include "launcher/base/text.h"
#include "launcher/install/copy_path.h"
#include "launcher/install/flush_tree.h"
#include "launcher/passes/new_launcher_record.h"

namespace brellium {

namespace fs = std::filesystem;

namespace {

// The child's output as one line for the log: the last non-empty line, trimmed, at most 500 bytes.
std::string last_line(const std::string& text) {
  std::string line;
  std::size_t end = text.size();
  while (line.empty() && end > 0) {
    const std::size_t start = text.rfind('\n', end - 1);
    const std::size_t from = start == std::string::npos ? 0 : start + 1;
    line = trim_space(text.substr(from, end - from));
    end = start == std::string::npos ? 0 : start;
  }
  return line.size() > 500 ? line.substr(0, 500) : line;
}

}  // namespace

std::string whole_client_launcher_name() {
  return platform::is_windows() ? "brellium_launcher.exe" : "brellium_launcher";
}

void mark_launcher_executable(const fs::path& package_root) {
  if (platform::is_windows()) return;
  std::error_code ec;
  fs::permissions(package_root / path_from_utf8(whole_client_launcher_name()),
                  fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add, ec);
}

std::string previous_launcher_name() {
  return platform::is_windows() ? "brellium_launcher.previous.exe" : "brellium_launcher.previous";
}

void keep_previous_launcher(const UpdateContext& context) {
  const InstallPaths& paths = context.paths;
  const fs::path current = paths.root / path_from_utf8(whole_client_launcher_name());
  const fs::path previous = paths.root / path_from_utf8(previous_launcher_name());
  const fs::path temporary = paths.root / path_from_utf8(previous_launcher_name() + ".new");
  std::error_code ec;
  if (!fs::is_regular_file(current, ec)) return;
  // A launcher that has never started is no way back: the kept one stays.
  if (fs::exists(fs::symlink_status(previous, ec))) {
    if (const std::optional<std::string> waiting = pending_new_launcher(context)) {
      log(paths, "Previous launcher kept as it is: the launcher of " + *waiting + " has not started yet");
      return;
    }
  }
  try {
    remove_path(temporary);
    copy_path(current, temporary, context.keep_alive_function());
    flush_trees({temporary}, context.keep_alive_function());
    platform::durable_rename(temporary, previous);
  } catch (const std::exception& e) {
    log(paths, std::string("Previous launcher not kept: ") + e.what());
    fs::remove(temporary, ec);
  }
}

void require_passing_self_check(const fs::path& package_root, const UpdateContext& context) {
  const std::string name = whole_client_launcher_name();
  const fs::path launcher = package_root / path_from_utf8(name);
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(launcher, ec))) {
    throw LauncherError("whole-client package has no launcher: " + name);
  }
  mark_launcher_executable(package_root);
  const auto limit = context.env.limits().self_check;
  const double deadline = context.env.monotonic_seconds() + std::chrono::duration<double>(limit).count();
  bool timed_out = false;
  const auto keep_alive = context.keep_alive_function();
  ChildResult result;
  try {
    result = run_child_process(launcher, {"--self-check"}, package_root, [&] {
      if (keep_alive) keep_alive();
      timed_out = context.env.monotonic_seconds() > deadline;
      return !timed_out;
    });
  } catch (const IoError& e) {
    throw LauncherError(std::string("self-check of the new launcher cannot start: ") + e.what());
  }
  if (timed_out) {
    throw LauncherError("self-check of the new launcher did not end within " +
                        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " seconds");
  }
  std::string line = last_line(result.stdout_text);
  if (result.exit_status != 0 || line.rfind("brellium_launcher self-check passed: ", 0) != 0) {
    if (line.empty()) line = last_line(result.stderr_text);
    if (line.empty()) line = "no output";
    throw LauncherError("self-check of the new launcher failed (status " + std::to_string(result.exit_status) +
                        "): " + line);
  }
  log(context.paths, "Self-check of the new launcher passed: " + line);
}

}  // namespace brellium
