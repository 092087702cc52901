#include "launcher/app/run_app.h"

#include <filesystem>
#include <iostream>

#include "launcher/base/child_process.h"
#include "launcher/base/development_interpreter.h"
#include "launcher/app/embedded_python.h"
#include "launcher/app/python_runtime.h"
#include "launcher/base/errors.h"
#include "launcher/base/install_paths.h"
#include "launcher/base/log.h"
#include "launcher/base/platform.h"
#include "launcher/base/text.h"

namespace brellium {

namespace {

constexpr const char* PYTHON_RUNTIME_NOTICE_TITLE = "澈岚计算软件启动失败";

std::string python_runtime_notice_message() {
  std::string library = python_runtime::library_name();
  if (library.empty()) library = "Python";
  return "无法加载软件自带的 Python 运行库（" + library + "），本机安装不完整或文件已损坏。\n\n" +
         "请从官网重新下载安装最新版。";
}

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
    try {
      return run_script_in_embedded_python(paths, launcher_command_line);
    } catch (const PythonRuntimeError& e) {
      if (!platform::is_windows()) throw;
      // A windowed executable has no console for the failure text: the user gets a notice, and
      // the launcher ends at once.
      log(paths, std::string("Python runtime unavailable: ") + e.what());
      notify_user(paths, PYTHON_RUNTIME_NOTICE_TITLE, python_runtime_notice_message());
      throw ApplicationCrashed(e.what());
    }
  }
  return run_child_and_wait(development_interpreter(), {path_to_utf8(paths.run_app)}, paths.root);
}

void finish_application_runtime() { finalize_embedded_python(); }

}  // namespace brellium
