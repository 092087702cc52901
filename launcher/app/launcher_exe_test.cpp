// The built executables, copied into temporary install roots and run as the user would run them.
// The update passes are switched off with their environment switches unless a test turns them on:
// these tests are about starting the application.
#include <gtest/gtest.h>
#include <patchlevel.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace brellium {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::TempDir;
using testing::write_file;

// Makes `text` one word for the shell that std::system starts. Nothing is special inside single
// quotes except the quote itself, which is written by closing the quotes, adding an escaped quote
// and opening them again: it's becomes 'it'\''s'. An empty text gives '', so an empty argument or
// value still counts as a word.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// What one launcher process left behind. The status stays -1 when the shell did not end by
// exiting, which matches no status the tests expect.
struct LauncherRun {
  int status = -1;
  std::string out;
  std::string err;
};

// A temporary install root with copies of both launchers, and a directory to start them from.
class LauncherExeTest : public ::testing::Test {
 protected:
  // The space and the non-ASCII characters in the root's name make each test cover quoting and
  // path conversion too. The launchers are copied because a launcher takes its install root from
  // where its executable lies.
  void SetUp() override {
    root_ = tmp_.path() / "Brellium Calc 澈岚";
    elsewhere_ = tmp_.path() / "elsewhere";
    fs::create_directories(root_);
    fs::create_directories(elsewhere_);
    for (const char* name : {"brellium_launcher", "brellium_launcher_dev"}) {
      fs::copy_file(fs::path(BRELLIUM_BIN_DIR) / name, root_ / name);
    }
  }

  // Runs `exe` from another directory, with the preflight and post-run passes switched off and
  // `env` on top.
  LauncherRun run(const fs::path& exe, const std::map<std::string, std::string>& extra_env = {},
                  const std::vector<std::string>& args = {}) {
    // These are defaults only: an entry of the same name in `extra_env` replaces them, so passing
    // "0" for the post-run switch turns that pass on again.
    std::map<std::string, std::string> env = {{"BRELLIUM_LAUNCHER_DISABLE_PREFLIGHT_UPDATE", "1"},
                                              {"BRELLIUM_LAUNCHER_SKIP_POST_RUN_UPDATE", "1"}};
    for (const auto& [name, value] : extra_env) env[name] = value;
    std::string command = "cd " + quoted(elsewhere_.string()) + " && env";
    // Switches inherited from the shell that runs the tests are removed first. The check-only and
    // update-before-run switches have no default above, so they stay unset unless a test passes
    // them.
    for (const char* name : {"BRELLIUM_LAUNCHER_CHECK_ONLY", "BRELLIUM_LAUNCHER_DISABLE_PREFLIGHT_UPDATE",
                             "BRELLIUM_LAUNCHER_UPDATE_BEFORE_RUN", "BRELLIUM_LAUNCHER_SKIP_POST_RUN_UPDATE"}) {
      command += std::string(" -u ") + name;
    }
    // The system's python first: development mode takes the first python3 on the PATH, and
    // version-manager shims in front of it only slow every start down.
    command += " PATH=/usr/bin:/bin:" + quoted(std::getenv("PATH") ? std::getenv("PATH") : "");
    // Assignments come after the -u options because env takes its options first. Only the values
    // are quoted, so names must be plain identifiers.
    for (const auto& [name, value] : env) command += " " + name + "=" + quoted(value);
    // A launcher that hangs is ended after 60 seconds and shows up as a wrong status (124 from
    // timeout) instead of blocking the test run.
    command += " timeout 60 " + quoted(exe.string());
    for (const auto& a : args) command += " " + quoted(a);
    // Both files lie outside the install root, so they do not disturb checks on its contents. Each
    // run overwrites them, which is why their text is read into the result before returning.
    const fs::path out = tmp_.path() / "stdout", err = tmp_.path() / "stderr";
    command += " </dev/null >" + quoted(out.string()) + " 2>" + quoted(err.string());
    int raw = std::system(command.c_str());
    LauncherRun r;
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
  }
  fs::path packaged() const { return root_ / "brellium_launcher"; }
  fs::path development() const { return root_ / "brellium_launcher_dev"; }
  void write_app(const std::string& source) { write_file(root_ / "run_app.py", source); }

  TempDir tmp_;
  fs::path root_;
  fs::path elsewhere_;
};

// One script and what each launcher must make of it. Standard output is compared whole, while
// `stderr_part` is only searched for, so an empty one accepts any error output.
struct StatusCase {
  const char* script;
  int packaged_status;
  int development_status;
  const char* stdout_text;
  const char* stderr_part;
};

TEST_F(LauncherExeTest, ExitStatusesFollowTheApplication) {
  const StatusCase cases[] = {
      {"print('hello 澈岚')\n", 0, 0, "hello 澈岚\n", ""},
      {"import sys\nsys.exit(0)\n", 0, 0, "", ""},
      {"import sys\nsys.exit(5)\n", 5, 5, "", ""},
      {"import sys\nsys.exit(2)\n", 2, 2, "", ""},
      {"import sys\nsys.exit(3)\n", 3, 3, "", ""},
      {"import sys\nsys.exit('bye')\n", 1, 1, "", "bye\n"},
      // An exit request without a status is 1 in the launcher; a separate python reports 0.
      {"import sys\nsys.exit()\n", 1, 0, "", ""},
      {"raise SystemExit([1, 2])\n", 1, 1, "", "[1, 2]\n"},
      {"print('before')\nraise ValueError('boom')\n", 1, 1, "before\n", "ValueError: boom"},
      {"def broken(:\n", 1, 1, "", "SyntaxError"},
  };
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.script);
    write_app(c.script);
    for (bool is_packaged : {true, false}) {
      SCOPED_TRACE(is_packaged ? "packaged" : "development");
      LauncherRun r = run(is_packaged ? packaged() : development());
      EXPECT_EQ(r.status, is_packaged ? c.packaged_status : c.development_status) << r.err;
      EXPECT_EQ(r.out, c.stdout_text);
      EXPECT_NE(r.err.find(c.stderr_part), std::string::npos) << r.err;
    }
  }
}

TEST_F(LauncherExeTest, UnhandledExceptionShowsTheApplicationsTraceback) {
  write_app("def start():\n    raise RuntimeError('cannot open window')\nstart()\n");
  LauncherRun r = run(packaged());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Traceback (most recent call last):\n  File \"" + (root_ / "run_app.py").string() +
                       "\", line 3, in <module>"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("RuntimeError: cannot open window"), std::string::npos) << r.err;
  // The launcher must add no message under its own name, since the traceback already tells the
  // user what happened.
  EXPECT_EQ(r.err.find("brellium_launcher:"), std::string::npos) << r.err;
  // The same traceback is in the log: a windowed program's standard error goes nowhere.
  const std::string log = slurp(root_ / ".launcher" / "launcher.log");
  EXPECT_NE(log.find("] Application ended by an unhandled exception:\nTraceback (most recent call last):\n  File \"" +
                     (root_ / "run_app.py").string() + "\", line 3, in <module>\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("RuntimeError: cannot open window\n"), std::string::npos) << log;
}

// When the traceback cannot be formatted (the application broke the traceback module), the log
// still names the exception's type, with its module, and its message.
TEST_F(LauncherExeTest, UnformattableTracebackStillLogsTheExceptionsTypeAndMessage) {
  write_file(root_ / "calc_errors.py", "class InputError(Exception):\n    pass\n");
  write_app(
      "import sys\n"
      "import calc_errors\n"
      "sys.modules['traceback'] = None\n"
      "raise calc_errors.InputError('缺少参数 b')\n");
  LauncherRun r = run(packaged());
  EXPECT_EQ(r.status, 1);
  const std::string log = slurp(root_ / ".launcher" / "launcher.log");
  EXPECT_NE(log.find("] Application ended by an unhandled exception:\n(the traceback cannot be formatted)\n"
                     "calc_errors.InputError: 缺少参数 b\n"),
            std::string::npos)
      << log;
}

// The packaged launcher carries its runtime: PYTHONHOME, PYTHONPATH and the user site directory
// do not redirect it, as for a frozen Python program. The development launcher runs the ordinary
// python3 with the user's environment.
TEST_F(LauncherExeTest, PackagedRuntimeIsIsolatedFromThePythonEnvironment) {
  // A trap for the standard json module: an interpreter that honours PYTHONPATH imports this file
  // first and exits with its message.
  write_file(tmp_.path() / "shadow" / "json.py", "raise SystemExit('json shadowed from PYTHONPATH')\n");
  const fs::path home = tmp_.path() / "home";
  // The user site directory is named after the interpreter's version, such as python3.12. The
  // version comes from the Python headers this test is built with, so the development check below
  // needs a python3 of that same version.
  write_file(home / ".local" / "lib" /
                 ("python" + std::to_string(PY_MAJOR_VERSION) + "." + std::to_string(PY_MINOR_VERSION)) /
                 "site-packages" / "user_site_module.py",
             "");
  write_app(
      "import importlib.util, json, sys\n"
      "print(json.dumps({'user_site': importlib.util.find_spec('user_site_module') is not None,\n"
      "                  'frozen': getattr(sys, 'frozen', None)}))\n");
  // An empty PYTHONNOUSERSITE counts as unset to Python, so a value inherited from the caller
  // cannot hide the user site directory and make the packaged check pass for the wrong reason.
  const std::map<std::string, std::string> env = {
      {"PYTHONPATH", (tmp_.path() / "shadow").string()}, {"HOME", home.string()}, {"PYTHONNOUSERSITE", ""}};

  LauncherRun r = run(packaged(), env);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out), nlohmann::json({{"user_site", false}, {"frozen", true}}));
  auto home_env = env;
  // An interpreter that used this home would not find its standard library and could not start.
  // PYTHONPATH is dropped so that this run tests PYTHONHOME alone.
  home_env["PYTHONHOME"] = "/nonexistent";
  home_env.erase("PYTHONPATH");
  r = run(packaged(), home_env);
  EXPECT_EQ(r.status, 0) << r.err;

  // The same environment does reach the development launcher, which proves that the traps work:
  // the string given to SystemExit goes to standard error and the status is 1.
  LauncherRun dev = run(development(), env);
  EXPECT_EQ(dev.status, 1);
  EXPECT_NE(dev.err.find("json shadowed from PYTHONPATH"), std::string::npos) << dev.err;
  dev = run(development(), {{"HOME", home.string()}, {"PYTHONNOUSERSITE", ""}});
  ASSERT_EQ(dev.status, 0) << dev.err;
  EXPECT_EQ(nlohmann::json::parse(dev.out), nlohmann::json({{"user_site", true}, {"frozen", nullptr}}));
}

TEST_F(LauncherExeTest, MissingEntryScriptGivesOneAndLeavesNoTrace) {
  for (const fs::path& exe : {packaged(), development()}) {
    LauncherRun r = run(exe);
    EXPECT_EQ(r.status, 1) << exe;
    EXPECT_EQ(r.out, "run_app.py not found.\n");
    EXPECT_EQ(r.err, "");
  }
  // Checked after both runs, so neither launcher may create its state directory when there is
  // nothing to start.
  EXPECT_FALSE(fs::exists(root_ / ".launcher"));
}

TEST_F(LauncherExeTest, PackagedApplicationSeesItsScriptRootAndArguments) {
  write_file(root_ / "brellium_app" / "__init__.py", "WHERE = __file__\n");
  write_app(
      "import json, os, sys\n"
      "import brellium_app\n"
      "print(json.dumps({'argv': sys.argv, 'cwd': os.getcwd(), 'path0': sys.path[0], 'name': __name__,\n"
      "                  'file': __file__, 'package': brellium_app.WHERE, 'executable': sys.executable,\n"
      "                  'frozen': hasattr(sys, 'frozen'), 'stdlib': os.__file__}))\n");
  // The second argument holds a space and non-ASCII characters and must arrive as a single item.
  LauncherRun r = run(packaged(), {}, {"--open", "报告 1.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto seen = nlohmann::json::parse(r.out);
  const std::string script = (root_ / "run_app.py").string();
  EXPECT_EQ(seen["argv"], nlohmann::json::array({script, "--open", "报告 1.txt"}));
  // The launcher was started from `elsewhere_`, so this shows that it changes to the install root
  // before the script runs.
  EXPECT_EQ(seen["cwd"], root_.string());
  EXPECT_EQ(seen["path0"], root_.string());
  EXPECT_EQ(seen["name"], "__main__");
  EXPECT_EQ(seen["file"], script);
  EXPECT_EQ(seen["package"], (root_ / "brellium_app" / "__init__.py").string());
  EXPECT_EQ(seen["executable"], packaged().string());
  EXPECT_EQ(seen["frozen"], true);
  // rfind with position 0 can match only at the start, so this is a prefix test. It expects the
  // embedded standard library to be a system Python under /usr/lib.
  EXPECT_EQ(seen["stdlib"].get<std::string>().rfind("/usr/lib/python3", 0), 0u) << seen["stdlib"];

  LauncherRun dev = run(development(), {}, {"--open"});
  ASSERT_EQ(dev.status, 0) << dev.err;
  // The development launcher does not pass its own arguments on: the script sees only its path.
  EXPECT_EQ(nlohmann::json::parse(dev.out)["argv"], nlohmann::json::array({script}));
}

// The script ends at once while its thread still sleeps for 0.2 s. Finalising the interpreter
// joins such non-daemon threads and then runs the atexit handlers, which fixes the order of the
// three lines. The status 4 must survive that step.
TEST_F(LauncherExeTest, PackagedLauncherWaitsForApplicationThreadsAndExitHandlers) {
  write_app(
      "import atexit, sys, threading, time\n"
      "atexit.register(lambda: print('exit handler', flush=True))\n"
      "def work():\n"
      "    time.sleep(0.2)\n"
      "    print('thread finished', flush=True)\n"
      "threading.Thread(target=work).start()\n"
      "print('script returned', flush=True)\n"
      "sys.exit(4)\n");
  LauncherRun r = run(packaged());
  EXPECT_EQ(r.status, 4) << r.err;
  EXPECT_EQ(r.out, "script returned\nthread finished\nexit handler\n");
}

TEST_F(LauncherExeTest, CheckOnlyModeDoesNotStartTheApplication) {
  write_app("print('application started')\n");
  for (const fs::path& exe : {packaged(), development()}) {
    LauncherRun r = run(exe, {{"BRELLIUM_LAUNCHER_CHECK_ONLY", "1"}});
    EXPECT_EQ(r.status, 0) << exe;
    EXPECT_EQ(r.out, "");
  }
  // The value "yes" does not switch the mode on, so the application starts as usual.
  LauncherRun r = run(packaged(), {{"BRELLIUM_LAUNCHER_CHECK_ONLY", "yes"}});
  EXPECT_EQ(r.out, "application started\n");
}

// The self-check starts the runtime and imports the modules the release names, and nothing else:
// no application, no update pass (switched on here), no state directory, one line.
TEST_F(LauncherExeTest, SelfCheckStartsTheRuntimeAndNothingElse) {
  write_app("open('app_ran', 'w').close()\n");
  write_file(root_ / "brellium_app" / "__init__.py", "VALUE = 2\n");
  write_file(root_ / "broken_mod.py", "raise ImportError('needs libfoo 2')\n");
  const std::string passed_prefix = "brellium_launcher self-check passed: Python " + std::to_string(PY_MAJOR_VERSION) +
                                    "." + std::to_string(PY_MINOR_VERSION) + ".";
  struct Case {
    const char* what;
    const char* version_json;  // "" for none
    int status;
    std::string out_part;
  } cases[] = {
      {"no version file", "", 0, passed_prefix},
      {"the release's modules", R"({"version": "1.0.71", "self_check_modules": ["brellium_app", "json"]})", 0,
       ", 4 modules\n"},
      {"a module that does not import", R"({"self_check_modules": ["brellium_app", "broken_mod"]})", 4,
       "self-check failed: cannot import broken_mod: needs libfoo 2\n"},
      {"not a list", R"({"self_check_modules": "brellium_app"})", 4,
       "failed: version.json self_check_modules is not a list of module names\n"},
      {"not JSON", "{", 4, "brellium_launcher self-check failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(root_ / "version.json");
    if (*c.version_json != '\0') write_file(root_ / "version.json", c.version_json);
    LauncherRun r =
        run(packaged(),
            {{"BRELLIUM_LAUNCHER_DISABLE_PREFLIGHT_UPDATE", "0"}, {"BRELLIUM_LAUNCHER_SKIP_POST_RUN_UPDATE", "0"}},
            {"--self-check"});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE(r.out.find(c.out_part), std::string::npos) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    EXPECT_FALSE(fs::exists(elsewhere_ / "app_ran"));
    EXPECT_FALSE(fs::exists(root_ / "app_ran"));
    EXPECT_FALSE(fs::exists(root_ / ".launcher")) << "the update passes ran";
  }
  // The development launcher has no runtime of its own to prove.
  LauncherRun r = run(development(), {}, {"--self-check"});
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.out, "brellium_launcher self-check failed: the development launcher has no embedded runtime\n");
  // Another argument beside it is the application's command line as always.
  r = run(packaged(), {}, {"--self-check", "x"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(elsewhere_ / "app_ran") || fs::exists(root_ / "app_ran"));
}

// The application's pools of worker processes, started by multiprocessing's spawn and fork
// server methods, run in launchers that run the worker only: no application, no update pass, no
// log. (The post-run pass is on for the workers, and would log its failure without a version
// file; the application switches it off for itself.)
TEST_F(LauncherExeTest, WorkerProcessesOfTheApplicationRunTheWorkerOnly) {
  write_app(
      "import concurrent.futures, multiprocessing, os, sys\n"
      "def square(x):\n"
      "    return x * x\n"
      "def who(_):\n"
      "    return os.getpid() != PARENT and sys.frozen and __name__ == '__mp_main__'\n"
      "PARENT = int(os.environ.setdefault('PARENT_PID', str(os.getpid())))\n"
      "if __name__ == '__main__':\n"
      "    multiprocessing.freeze_support()\n"
      "    print('application started')\n"
      "    for method in ('spawn', 'forkserver'):\n"
      "        context = multiprocessing.get_context(method)\n"
      "        with concurrent.futures.ProcessPoolExecutor(3, mp_context=context) as pool:\n"
      "            print(method, list(pool.map(square, range(6))), all(pool.map(who, range(3))))\n"
      "        with context.Pool(2) as pool:\n"
      "            print(method, sorted(pool.map(square, range(4))))\n"
      "    os.environ['BRELLIUM_LAUNCHER_SKIP_POST_RUN_UPDATE'] = '1'\n");
  LauncherRun r = run(packaged(), {{"BRELLIUM_LAUNCHER_SKIP_POST_RUN_UPDATE", "0"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "application started\n"
            "spawn [0, 1, 4, 9, 16, 25] True\n"
            "spawn [0, 1, 4, 9]\n"
            "forkserver [0, 1, 4, 9, 16, 25] True\n"
            "forkserver [0, 1, 4, 9]\n")
      << r.err;
  EXPECT_FALSE(fs::exists(root_ / ".launcher")) << slurp(root_ / ".launcher" / "launcher.log");

  // A worker that fails says why in the log; the application does not run.
  r = run(packaged(), {}, {"--multiprocessing-fork", "pipe_handle=broken"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("ValueError"), std::string::npos) << r.err;
  const std::string log = slurp(root_ / ".launcher" / "launcher.log");
  EXPECT_NE(log.find("] Worker process ended by an unhandled exception:\nTraceback (most recent call last):"),
            std::string::npos)
      << log;
}

// The three runs share one log file and their order matters: the first must leave no log, the
// second adds only the crash, and the third adds the post-run entry.
TEST_F(LauncherExeTest, PostRunPassRunsUnlessTheApplicationSkipsItOrCrashes) {
  // Without a version file the post-run pass fails and says so in the log, which shows it ran.
  const fs::path log_file = root_ / ".launcher" / "launcher.log";
  const std::map<std::string, std::string> post_run_on = {{"BRELLIUM_LAUNCHER_SKIP_POST_RUN_UPDATE", "0"}};

  // The packaged application runs inside the launcher's process, so a variable it sets through
  // os.environ is visible to the launcher afterwards.
  write_app("import os\nos.environ['BRELLIUM_LAUNCHER_SKIP_POST_RUN_UPDATE'] = '1'\n");
  EXPECT_EQ(run(packaged(), post_run_on).status, 0);
  EXPECT_FALSE(fs::exists(log_file)) << slurp(log_file);

  write_app("raise RuntimeError('crash')\n");
  EXPECT_EQ(run(packaged(), post_run_on).status, 1);
  // Only the crash is logged: no post-run pass.
  EXPECT_NE(slurp(log_file).find("] Application ended by an unhandled exception:"), std::string::npos);
  EXPECT_EQ(slurp(log_file).find("Update"), std::string::npos) << slurp(log_file);

  // A non-zero exit status is not a crash: the post-run pass still runs, and its failure does not
  // replace the application's status 6.
  write_app("import sys\nsys.exit(6)\n");
  EXPECT_EQ(run(packaged(), post_run_on).status, 6);
  EXPECT_NE(slurp(log_file).find("] Update skipped: "), std::string::npos) << slurp(log_file);
}

TEST_F(LauncherExeTest, InstallRootIsWhereTheLinkedExecutableReallyLies) {
  write_app("print('from the real root')\n");
  // The link's own directory holds no run_app.py, so a launcher that took its root from the link's
  // path would report the script as missing and return 1.
  fs::create_symlink(packaged(), elsewhere_ / "linked_launcher");
  LauncherRun r = run(elsewhere_ / "linked_launcher");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "from the real root\n");
}

}  // namespace
}  // namespace brellium
