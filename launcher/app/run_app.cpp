#include "launcher/app/run_app.h"

#include <filesystem>
#include <iostream>

#include "launcher/app/embedded_python.h"
#include "launcher/app/python_runtime.h"
#include "launcher/base/child_process.h"
#include "launcher/base/development_interpreter.h"
#include "launcher/base/errors.h"
#include "launcher/base/install_paths.h"
#include "launcher/base/log.h"
#include "launcher/base/platform.h"
#include "launcher/base/text.h"

namespace brellium {

namespace {

constexpr const char* PYTHON_RUNTIME_NOTICE_TITLE = "澈岚计算软件启动失败";
constexpr const char* APPLICATION_CRASHED_NOTICE_TITLE = "澈岚计算软件运行出错";
// At most this many bytes of the exception's message in a notice (the log has it whole).
constexpr std::size_t NOTICE_SUMMARY_LIMIT = 600;

std::string runtime_library_name() {
  std::string library = python_runtime::library_name();
  return library.empty() ? "Python" : library;
}

// What the user reads when the runtime cannot be used: a library that cannot be loaded is missing
// or damaged; one that loads but cannot start says why (mostly its standard library).
std::string python_runtime_notice_message(const PythonRuntimeError& e, const InstallPaths& paths) {
  if (e.stage() == PythonRuntimeError::Stage::load) {
    return "无法加载软件自带的 Python 运行库（" + runtime_library_name() + "），本机安装不完整或文件已损坏。\n\n" +
           "请从官网重新下载安装最新版。";
  }
  std::string stem = runtime_library_name();
  if (stem.size() > 4 && stem.compare(stem.size() - 4, 4, ".dll") == 0) stem.resize(stem.size() - 4);
  return "软件自带的 Python 运行库（" + runtime_library_name() + "）无法启动：" + std::string(e.what()) +
         "\n\n软件的标准库（" + stem + ".zip 或 Lib 文件夹）可能缺失或不完整，" +
         "请从官网重新下载安装最新版。详细信息已写入日志文件：" + path_to_utf8(paths.log_file);
}

// The first `limit` bytes of UTF-8 `text`, cut before a whole character, with "…" when cut.
std::string shortened(const std::string& text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end) + "…";
}

std::string application_crashed_notice_message(const std::string& summary, const InstallPaths& paths) {
  return "软件因未处理的错误而退出：" + shortened(summary, NOTICE_SUMMARY_LIMIT) + "\n\n" +
         "错误的详细信息已写入日志文件：" + path_to_utf8(paths.log_file) + "\n请把该文件发给管理员。";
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
    // A windowed executable has no console for a failure text or a traceback: on Windows the user
    // gets a notice, and the launcher ends at once.
    try {
      return run_script_in_embedded_python(paths, launcher_command_line);
    } catch (const PythonRuntimeError& e) {
      if (!platform::is_windows()) throw;
      log(paths, std::string("Python runtime unavailable: ") + e.what());
      notify_user(paths, PYTHON_RUNTIME_NOTICE_TITLE, python_runtime_notice_message(e, paths));
      throw ApplicationCrashed(e.what());
    } catch (const ApplicationCrashed& e) {
      if (platform::is_windows()) {
        notify_user(paths, APPLICATION_CRASHED_NOTICE_TITLE, application_crashed_notice_message(e.what(), paths));
      }
      throw;
    }
  }
  return run_child_and_wait(development_interpreter(), {path_to_utf8(paths.run_app)}, paths.root);
}

int run_worker(const InstallPaths& paths, const WorkerStart& worker) {
  try {
    return run_worker_in_embedded_python(paths, worker);
  } catch (const PythonRuntimeError& e) {
    log(paths, std::string("Python runtime unavailable: ") + e.what());
    return 1;
  }
}

void finish_application_runtime() { finalize_embedded_python(); }

}  // namespace brellium
