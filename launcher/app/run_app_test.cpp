// The application runner inside the test process: development mode with a real interpreter, and
// the embedded runtime (which can start only once per process, so only a few cases run here; the
// executables' tests cover the rest).
#include "launcher/app/run_app.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "launcher/base/errors.h"
#include "launcher/base/install_paths.h"
#include "tests/support/search_path.h"
#include "tests/support/temp_dir.h"

namespace brellium {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::TempDir;
using testing::write_file;

// Gives each test its own root, with a space and Chinese characters in its name so that paths are
// tested beyond plain ASCII. A test picks mode_ and writes the entry script, then calls run(). The
// interpreter, the environment and the current directory belong to the whole process, so they can
// carry over from one test to the next.
class RunAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_cwd_ = fs::current_path();
    root_ = tmp_.path() / "Brellium Calc 澈岚";
    fs::create_directories(root_);
    paths_ = install_paths_at(root_);
    ::unsetenv("BRELLIUM_LAUNCHER_SKIP_POST_RUN_UPDATE");
    // The system's python first for development mode (version-manager shims are slow to start).
    search_path_.set("/usr/bin:/bin:" + search_path_.saved());
  }
  void TearDown() override {
    // Packaged mode leaves the process in root_; without this the next test would save that folder
    // as its starting directory.
    fs::current_path(saved_cwd_);
    ::unsetenv("BRELLIUM_LAUNCHER_SKIP_POST_RUN_UPDATE");
  }
  void write_app(const std::string& source) { write_file(paths_.run_app, source); }
  int run(const std::vector<std::string>& command_line) { return run_app(paths_, mode_, command_line); }

  TempDir tmp_;
  fs::path root_;
  InstallPaths paths_;
  RunMode mode_ = RunMode::development;
  fs::path saved_cwd_;
  testing::SearchPath search_path_;
};

TEST_F(RunAppTest, MissingEntryScriptGivesOneInBothModesWithoutStartingAnything) {
  // Compared before and after rather than expected to be false, because another test in this
  // process may already have started the interpreter.
  const bool python_was_running = Py_IsInitialized();
  for (RunMode mode : {RunMode::packaged, RunMode::development}) {
    mode_ = mode;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(run({"launcher"}), 1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "run_app.py not found.\n");
  }
  EXPECT_FALSE(fs::exists(paths_.state_dir));  // nothing logged
  // Packaged mode changes directory only after it has found the script, so an unchanged directory
  // shows that it returned before that step.
  EXPECT_EQ(fs::current_path(), saved_cwd_);
  EXPECT_EQ(static_cast<bool>(Py_IsInitialized()), python_was_running);
}

TEST_F(RunAppTest, DevelopmentModeReturnsTheInterpretersStatus) {
  mode_ = RunMode::development;
  struct Case {
    const char* script;
    int status;
    const char* stderr_part;
  };
  // An empty stderr_part is found at position 0 of any output, so those rows check only the
  // status. The last script kills itself with signal 9, which is reported as 128 + 9 = 137.
  const Case cases[] = {
      {"x = 1\n", 0, ""},
      {"import sys\nsys.exit(5)\n", 5, ""},
      {"import sys\nsys.exit('bye')\n", 1, "bye\n"},
      {"raise ValueError('boom')\n", 1, "ValueError: boom"},
      {"import os, signal\nos.kill(os.getpid(), signal.SIGKILL)\n", 128 + 9, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    write_app(c.script);
    ::testing::internal::CaptureStderr();
    // The capture redirects the standard error descriptor itself, which the child interpreter
    // inherits, so its output is caught as well.
    int status = run({"launcher"});
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, c.status);
    EXPECT_NE(err.find(c.stderr_part), std::string::npos) << err;
  }
}

TEST_F(RunAppTest, DevelopmentModeRunsTheScriptInTheRootWithOnlyItsPath) {
  mode_ = RunMode::development;
  // The script opens seen.json by a relative name, so finding the file under root_ already shows
  // where the child ran.
  write_app(
      "import json, os, sys\n"
      "json.dump({'argv': sys.argv, 'cwd': os.getcwd(), 'name': __name__}, open('seen.json', 'w'))\n");
  EXPECT_EQ(run({"launcher", "--not-passed"}), 0);
  auto seen = nlohmann::json::parse(slurp(root_ / "seen.json"));
  EXPECT_EQ(seen["argv"], nlohmann::json::array({paths_.run_app.string()}));
  EXPECT_EQ(seen["cwd"], root_.string());
  EXPECT_EQ(seen["name"], "__main__");
  EXPECT_EQ(fs::current_path(), saved_cwd_);  // the launcher's own directory is unchanged
}

TEST_F(RunAppTest, DevelopmentModeWithoutAnInterpreterFails) {
  mode_ = RunMode::development;
  // The script must exist, or run_app would return 1 before it looks for an interpreter.
  write_app("pass\n");
  ::setenv("PATH", (tmp_.path() / "empty").c_str(), 1);
  EXPECT_THROW(run({"launcher"}), LauncherError);
}

TEST_F(RunAppTest, PackagedModeRunsTheScriptAsMainInThisProcess) {
  mode_ = RunMode::packaged;
  write_file(root_ / "helper_module.py", "VALUE = 42\n");
  // The thread polls for the file "go" up to 400 times at 0.025 s, about 10 seconds, before it
  // writes thread_done. That keeps it alive past sys.exit(5) until the test releases it. Both
  // names are relative and resolve in root_ because packaged mode has made it the current
  // directory.
  write_app(
      "import json, os, sys, threading, time\n"
      "import helper_module\n"
      "seen = {'name': __name__, 'file': __file__, 'argv': sys.argv, 'cwd': os.getcwd(),\n"
      "        'path0': sys.path[0], 'value': helper_module.VALUE, 'module': helper_module.__file__,\n"
      "        'frozen': getattr(sys, 'frozen', False), 'bundle': getattr(sys, '_MEIPASS', None)}\n"
      "json.dump(seen, open('seen.json', 'w'))\n"
      "def later():\n"
      "    for _ in range(400):\n"
      "        if os.path.exists('go'): break\n"
      "        time.sleep(0.025)\n"
      "    open('thread_done', 'w').write('yes')\n"
      "threading.Thread(target=later).start()\n"
      "os.environ['BRELLIUM_LAUNCHER_SKIP_POST_RUN_UPDATE'] = '1'\n"
      "sys.exit(5)\n");
  EXPECT_EQ(run({"launcher-argv0", "--flag", "值"}), 5);
  // Not a race with a fast thread: "go" does not exist yet, so thread_done cannot appear until the
  // polling runs out.
  EXPECT_FALSE(fs::exists(root_ / "thread_done")) << "run_app returns when the script does, not its threads";

  auto seen = nlohmann::json::parse(slurp(root_ / "seen.json"));
  const std::string script = paths_.run_app.string();
  EXPECT_EQ(seen["name"], "__main__");
  EXPECT_EQ(seen["file"], script);
  // Argument 0 is replaced by the script's path while the script runs, and the further arguments
  // follow unchanged, non-ASCII text included.
  EXPECT_EQ(seen["argv"], nlohmann::json::array({script, "--flag", "值"}));
  EXPECT_EQ(seen["cwd"], root_.string());
  EXPECT_EQ(seen["path0"], root_.string());
  EXPECT_EQ(seen["value"], 42);
  EXPECT_EQ(seen["module"], (root_ / "helper_module.py").string());
  EXPECT_EQ(seen["frozen"], true);
  EXPECT_EQ(seen["bundle"], root_.string());
  EXPECT_EQ(fs::current_path(), root_);  // the root stays the current directory

  // The application's environment change is the launcher's own.
  const char* skip = getenv("BRELLIUM_LAUNCHER_SKIP_POST_RUN_UPDATE");
  EXPECT_STREQ(skip ? skip : "(unset)", "1");

  // The application's thread goes on while the launcher runs without the interpreter lock.
  write_file(root_ / "go", "");
  // Waits at most 100 * 50 ms = 5 seconds and stops as soon as the file appears. If run_app had
  // kept the interpreter lock, the thread could not run and the wait would expire.
  for (int i = 0; i < 100 && !fs::exists(root_ / "thread_done"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(slurp(root_ / "thread_done"), "yes");

  // Argument 0 is the launcher's again.
  PyGILState_STATE gil = PyGILState_Ensure();
  // Both calls return borrowed references, so nothing is released here. The object and its UTF-8
  // text may be used only while the lock is held.
  PyObject* argv0 = PyList_GetItem(PySys_GetObject("argv"), 0);
  EXPECT_STREQ(PyUnicode_AsUTF8(argv0), "launcher-argv0");
  PyGILState_Release(gil);
}

// If the packaged test above ran in the same process, the interpreter is already initialised, so
// this run also covers reusing it for a second script.
TEST_F(RunAppTest, PackagedModeUnhandledExceptionPrintsTheTracebackAndEndsTheRun) {
  mode_ = RunMode::packaged;
  write_app("def fail():\n    raise KeyError('missing thing')\nfail()\n");
  ::testing::internal::CaptureStderr();
  EXPECT_THROW(run({"launcher"}), ApplicationCrashed);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Traceback (most recent call last):"), std::string::npos) << err;
  EXPECT_NE(err.find("in fail"), std::string::npos) << err;
  // Python shows a KeyError's message as the repr of its key, hence the inner quotes.
  EXPECT_NE(err.find("KeyError: 'missing thing'"), std::string::npos) << err;
  // The interpreter lock was released on the way out.
  EXPECT_FALSE(PyGILState_Check());
}

}  // namespace
}  // namespace brellium
