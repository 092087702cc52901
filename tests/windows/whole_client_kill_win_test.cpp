// A whole-client installation on Windows, where the install root's brellium_launcher.exe is a
// running image and its python313.dll a loaded library while the installation renames them aside
// (Windows allows renaming both, not deleting or overwriting them). The client it replaces runs:
// the real packaged launcher, started from the root, hosts an application that waits. The
// installation runs in a copy of this program (the "whole-client-install" role), as the update
// pass runs it, and is ended by TerminateProcess at every rename it makes in turn. Then the
// waiting application is let go, and the launcher starts again with the update server down: the
// one at its place, or the previous launcher kept beside it when the kill fell between moving the
// old one aside and moving the new one in.
//
// The runtime is the dependency prefix's test interpreter (scripts/windows-tests names it in
// BRELLIUM_TEST_RUNTIME): its python313.dll, and its standard library zipped into python313.zip
// beside it as the embeddable distribution ships it, so that Lib\ holds only site-packages, as an
// administrator's client does. Without the variable the tests are skipped.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "launcher/base/platform.h"
#include "launcher/base/text.h"
#include "launcher/base/text_encoding_win.h"
#include "tests/support/temp_dir.h"
#include "tests/windows/self_process.h"

namespace brellium {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::write_file;
using Clock = std::chrono::steady_clock;
using windows_testing::Program;

const std::string kOldVersion = "1.0.70";
const std::string kNewVersion = "1.0.71";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The application of both clients: it names its version and that of the module its runtime's
// Lib\site-packages holds; with BRELLIUM_TEST_HOLD set it then says it started (a file "started"
// in that folder) and waits for a file "release" there.
constexpr const char* kApplication =
    "import os, sys, time\n"
    "import brellium_app, brellium_stamp\n"
    "print('client running ' + brellium_app.VERSION + ' with Lib ' + brellium_stamp.VERSION, flush=True)\n"
    "hold = os.environ.get('BRELLIUM_TEST_HOLD')\n"
    "if hold:\n"
    "    open(os.path.join(hold, 'started'), 'w').close()\n"
    "    for _ in range(2400):\n"
    "        if os.path.exists(os.path.join(hold, 'release')):\n"
    "            break\n"
    "        time.sleep(0.025)\n";

// The standard library of the runtime at argv[1] in a ZIP at argv[2], as the embeddable
// distribution ships it (what the clients here never import left out).
constexpr const char* kZipStandardLibrary =
    "import os, sys, zipfile\n"
    "lib = os.path.join(sys.argv[1], 'Lib')\n"
    "skip = {'site-packages', 'test', 'idlelib', 'tkinter', 'turtledemo', 'ensurepip', '__pycache__'}\n"
    "with zipfile.ZipFile(sys.argv[2], 'w', zipfile.ZIP_STORED) as z:\n"
    "    for top, dirs, files in os.walk(lib):\n"
    "        dirs[:] = [d for d in dirs if d not in skip]\n"
    "        for f in files:\n"
    "            if f.endswith('.py'):\n"
    "                p = os.path.join(top, f)\n"
    "                z.write(p, os.path.relpath(p, lib).replace(os.sep, '/'))\n";

// Where each part of the client in a root comes from.
enum class From { old_client, new_client, neither };
const char* from_name(From f) { return f == From::old_client ? "old" : f == From::new_client ? "new" : "neither"; }

class WholeClientKillWin : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string runtime = platform::getenv_utf8("BRELLIUM_TEST_RUNTIME");
    if (runtime.empty()) return;
    shared_ = new Shared;
    Shared& s = *shared_;
    s.runtime = path_from_utf8(runtime);
    const fs::path launcher = fs::path(windows_testing::self_path()).parent_path() / "brellium_launcher.exe";
    s.launcher[0] = slurp(launcher);
    // The new build told apart by bytes after its image, which Windows does not load.
    s.launcher[1] = s.launcher[0] + "\r\nnew launcher build\r\n";
    s.dll[0] = slurp(s.runtime / "python313.dll");
    s.dll[1] = s.dll[0] + "\r\nnew runtime build\r\n";
    const fs::path script = s.dir.path() / "zip_stdlib.py";
    write_file(script, kZipStandardLibrary);
    Program zip(s.runtime / "python.exe",
                {path_to_utf8(script), path_to_utf8(s.runtime), path_to_utf8(s.dir.path() / "stdlib.zip")}, {},
                s.runtime);
    s.zip_status = zip.finish(300000);
    s.zip_output = zip.output();
    for (int which = 0; which < 2; ++which) {
      const fs::path tree = s.dir.path() / (which ? "new" : "old");
      const std::string& version = which ? kNewVersion : kOldVersion;
      // Nothing listens on port 1 of the loopback: the update server is down.
      write_file(tree / "version.json",
                 "{\n  \"version\": \"" + version +
                     "\",\n  \"channel\": \"stable\",\n  \"ui_engine\": \"html\",\n"
                     "  \"auth\": {\"server_url\": \"http://127.0.0.1:1\"},\n"
                     "  \"client_entries\": [\"brellium_launcher.exe\", \"Lib\", \"python313.dll\"]\n}\n");
      write_file(tree / "brellium_app" / "__init__.py", "VERSION = '" + version + "'\n");
      write_file(tree / "run_app.py", kApplication);
      write_file(tree / "Lib" / "site-packages" / "brellium_stamp.py", "VERSION = '" + version + "'\n");
      write_file(tree / "brellium_launcher.exe", s.launcher[which]);
      write_file(tree / "python313.dll", s.dll[which]);
    }
  }
  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
  }

  void SetUp() override {
    if (!shared_) GTEST_SKIP() << "BRELLIUM_TEST_RUNTIME names no runtime (scripts/windows-tests sets it)";
    ASSERT_EQ(shared_->zip_status, 0) << shared_->zip_output;
  }

  // The old client installed in `root_`, its launcher kept under the previous launcher's name as
  // the update pass keeps it before a whole-client swap, and a user's file.
  void fresh_root() {
    std::error_code ec;
    fs::remove_all(root_.parent_path(), ec);
    ASSERT_FALSE(ec) << ec.message();
    fs::create_directories(root_.parent_path());
    fs::copy(shared_->dir.path() / "old", root_, fs::copy_options::recursive);
    fs::create_hard_link(shared_->dir.path() / "stdlib.zip", root_ / "python313.zip");
    fs::copy_file(root_ / "brellium_launcher.exe", root_ / "brellium_launcher.previous.exe");
    write_file(root_ / path_from_utf8("我的计算.txt"), "user notes\r\n");
  }

  // The new client unpacked into the staging directory, as the update pass leaves it.
  fs::path unpack_new_client() {
    const fs::path package = root_ / ".launcher" / "staging" / "brellium_client";
    fs::create_directories(package.parent_path());
    fs::copy(shared_->dir.path() / "new", package, fs::copy_options::recursive);
    return package;
  }

  // The launcher at `program` hosting the application, which waits until release() is called.
  std::unique_ptr<Program> start_waiting(const fs::path& program) {
    const fs::path hold = work_.path() / "hold";
    std::error_code ec;
    fs::remove_all(hold, ec);
    fs::create_directories(hold);
    auto p = std::make_unique<Program>(program, std::vector<std::string>{}, launcher_env(path_to_utf8(hold)),
                                       program.parent_path());
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!fs::exists(hold / "started") && p->running() && Clock::now() < deadline) {
      p->drain();
      Sleep(10);
    }
    return p;
  }
  void release() { write_file(work_.path() / "hold" / "release", ""); }
  // Why a launcher started by start_waiting does not wait: its status, output and log.
  std::string not_waiting(Program& p) {
    return "ended with " + std::to_string(p.finish(0)) + ": " + p.output() +
           slurp(root_ / ".launcher" / "launcher.log");
  }

  // The launcher at `program` run to its end.
  std::pair<int, std::string> run_launcher(const fs::path& program) {
    Program p(program, {}, launcher_env(""), program.parent_path());
    const int status = p.finish(120000);
    return {status, p.output()};
  }

  static std::map<std::string, std::string> launcher_env(const std::string& hold) {
    return {{"BRELLIUM_LAUNCHER_SKIP_POST_RUN_UPDATE", "1"},
            {"BRELLIUM_LAUNCHER_CHECK_ONLY", ""},
            {"BRELLIUM_LAUNCHER_DISABLE_PREFLIGHT_UPDATE", ""},
            {"BRELLIUM_LAUNCHER_UPDATE_BEFORE_RUN", ""},
            {"BRELLIUM_TEST_HOLD", hold}};
  }

  // Which client each part of the root is, and the client the root holds whole (neither when mixed).
  From client_in_root(std::string* detail) {
    struct Part {
      const char* name;
      std::string bytes, old_bytes, new_bytes;
    };
    const Shared& s = *shared_;
    const std::vector<Part> parts = {
        {"launcher", slurp(root_ / "brellium_launcher.exe"), s.launcher[0], s.launcher[1]},
        {"python313.dll", slurp(root_ / "python313.dll"), s.dll[0], s.dll[1]},
        {"Lib", slurp(root_ / "Lib" / "site-packages" / "brellium_stamp.py"), "VERSION = '" + kOldVersion + "'\n",
         "VERSION = '" + kNewVersion + "'\n"},
        {"application", slurp(root_ / "brellium_app" / "__init__.py"), "VERSION = '" + kOldVersion + "'\n",
         "VERSION = '" + kNewVersion + "'\n"},
        {"version.json", slurp(root_ / "version.json"), slurp(s.dir.path() / "old" / "version.json"),
         slurp(s.dir.path() / "new" / "version.json")},
    };
    int old_parts = 0, new_parts = 0;
    detail->clear();
    for (const Part& p : parts) {
      const From f = p.bytes == p.old_bytes   ? From::old_client
                     : p.bytes == p.new_bytes ? From::new_client
                                              : From::neither;
      old_parts += f == From::old_client;
      new_parts += f == From::new_client;
      *detail += std::string(p.name) + "=" + from_name(f) + " ";
    }
    const int all = static_cast<int>(parts.size());
    return old_parts == all ? From::old_client : new_parts == all ? From::new_client : From::neither;
  }

  fs::path journal() const { return root_ / ".launcher" / "install_journal.json"; }
  fs::path replacing() const { return root_ / ".launcher" / "replacing"; }

  struct Shared {
    testing::TempDir dir;
    fs::path runtime;
    std::string launcher[2], dll[2];
    int zip_status = -1;
    std::string zip_output;
  };
  static Shared* shared_;
  testing::TempDir work_;
  const fs::path root_ = work_.path() / "app" / "BrelliumCalc";
};

WholeClientKillWin::Shared* WholeClientKillWin::shared_ = nullptr;

// The installation renames the running launcher and the loaded python313.dll aside and succeeds;
// what it could not remove while they ran goes at a later start, once they no longer run.
TEST_F(WholeClientKillWin, TheRunningLauncherAndTheLoadedRuntimeAreRenamedAsideAndRemovedLater) {
  fresh_root();
  auto waiting = start_waiting(root_ / "brellium_launcher.exe");
  ASSERT_TRUE(waiting->running()) << not_waiting(*waiting);
  const fs::path package = unpack_new_client();
  const auto install =
      windows_testing::run_self_role("whole-client-install", {path_to_utf8(root_), path_to_utf8(package), "0"});
  EXPECT_EQ(install.exit_status, 0) << install.output;
  std::string detail;
  EXPECT_EQ(client_in_root(&detail), From::new_client) << detail;
  EXPECT_FALSE(fs::exists(journal()));
  // What stayed behind while the old launcher ran: Windows refuses to delete a running image and a
  // loaded library.
  std::string kept;
  if (fs::exists(replacing())) {
    for (const auto& e : fs::recursive_directory_iterator(replacing())) kept += path_to_utf8(e.path().filename()) + " ";
  }
  std::printf("[whole client] left aside while the old launcher ran: %s\n", kept.empty() ? "nothing" : kept.c_str());
  EXPECT_TRUE(contains(kept, "brellium_launcher.exe ") && contains(kept, "python313.dll ")) << kept;

  release();
  EXPECT_EQ(waiting->finish(60000), 0) << waiting->output();
  EXPECT_TRUE(contains(waiting->output(), "client running " + kOldVersion + " with Lib " + kOldVersion))
      << waiting->output();

  const auto [status, output] = run_launcher(root_ / "brellium_launcher.exe");
  EXPECT_EQ(status, 0) << output;
  EXPECT_TRUE(contains(output, "client running " + kNewVersion + " with Lib " + kNewVersion)) << output;
  EXPECT_FALSE(fs::exists(replacing())) << slurp(root_ / ".launcher" / "launcher.log");
  EXPECT_EQ(slurp(root_ / path_from_utf8("我的计算.txt")), "user notes\r\n");
}

// The installation ended by TerminateProcess at each rename it makes in turn, while the old client
// runs: from the package's items moved out of the staging directory to version.json moved in, and
// through the undo that puts the running launcher and the loaded python313.dll back after a
// failure at version.json. Then the launcher starts with the server down: the root holds the old
// client or the new one whole (launcher, python313.dll, Lib, application, version.json), the
// user's file is as it was, no journal is left, the application starts, and what the installation
// left aside is gone (at the start after, when the repairing launcher's own image was among it).
TEST_F(WholeClientKillWin, AKillAtEveryRenameIsRepairedAtTheNextStart) {
  struct Sweep {
    const char* name;
    std::string option;
    int counted_status;  // of the run left alone
  };
  const Sweep sweeps[] = {{"installation", "", 0}, {"undo after a failure at version.json", "refuse-version-file", 1}};
  for (const Sweep& sweep : sweeps) {
    SCOPED_TRACE(sweep.name);
    auto install = [&](int kill_at) {
      return windows_testing::run_self_role(
          "whole-client-install",
          {path_to_utf8(root_), path_to_utf8(unpack_new_client()), std::to_string(kill_at), sweep.option});
    };
    fresh_root();
    int total = 0;
    {
      auto waiting = start_waiting(root_ / "brellium_launcher.exe");
      ASSERT_TRUE(waiting->running()) << not_waiting(*waiting);
      const auto counted = install(0);
      ASSERT_EQ(counted.exit_status, sweep.counted_status) << counted.output;
      ASSERT_TRUE(std::sscanf(counted.output.c_str(), "renames %d", &total) == 1 ||
                  std::sscanf(counted.output.c_str(), "installation failed after %d renames", &total) == 1)
          << counted.output;
      std::string detail;
      EXPECT_EQ(client_in_root(&detail), sweep.counted_status == 0 ? From::new_client : From::old_client) << detail;
      release();
      ASSERT_EQ(waiting->finish(60000), 0) << waiting->output();
    }
    ASSERT_GE(total, 13);  // the journal, 6 items moved out of staging, and each one moved aside and in
    int old_client = 0, new_client = 0, mixed_after_kill = 0, by_previous = 0, left_by_repair = 0;
    double longest = 0;
    const auto sweep_start = Clock::now();
    for (int kill_at = 1; kill_at <= total; ++kill_at) {
      SCOPED_TRACE("killed at rename " + std::to_string(kill_at));
      fresh_root();
      auto waiting = start_waiting(root_ / "brellium_launcher.exe");
      ASSERT_TRUE(waiting->running()) << not_waiting(*waiting);
      const auto killed = install(kill_at);
      ASSERT_EQ(killed.exit_status, 86) << killed.output;
      std::string detail;
      if (client_in_root(&detail) == From::neither) ++mixed_after_kill;
      // The old client runs on to its end, its files moved or not.
      release();
      EXPECT_EQ(waiting->finish(60000), 0) << waiting->output();
      EXPECT_TRUE(contains(waiting->output(), "client running " + kOldVersion + " with Lib " + kOldVersion))
          << waiting->output();

      fs::path launcher = root_ / "brellium_launcher.exe";
      if (!fs::exists(launcher)) {
        launcher = root_ / "brellium_launcher.previous.exe";
        ++by_previous;
      }
      const auto started = Clock::now();
      const auto [status, output] = run_launcher(launcher);
      longest = std::max(longest, std::chrono::duration<double>(Clock::now() - started).count());
      const From after = client_in_root(&detail);
      EXPECT_NE(after, From::neither) << detail;
      old_client += after == From::old_client;
      new_client += after == From::new_client;
      const std::string& version = after == From::new_client ? kNewVersion : kOldVersion;
      const std::string log = slurp(root_ / ".launcher" / "launcher.log");
      EXPECT_EQ(status, 0) << output << log;
      EXPECT_TRUE(contains(output, "client running " + version + " with Lib " + version)) << output << log;
      EXPECT_EQ(slurp(root_ / path_from_utf8("我的计算.txt")), "user notes\r\n");
      EXPECT_FALSE(fs::exists(journal()));
      // A launcher that completed the swap from the root moved its own running image aside: that
      // goes at the start after it.
      if (fs::exists(replacing())) {
        ++left_by_repair;
        const auto [later_status, later_output] = run_launcher(root_ / "brellium_launcher.exe");
        EXPECT_EQ(later_status, 0) << later_output;
        EXPECT_FALSE(fs::exists(replacing())) << slurp(root_ / ".launcher" / "launcher.log");
      }
    }
    std::printf(
        "[fault matrix] whole-client installation under wine killed at each of %d renames (%s, the old client "
        "running, server down): next start old=%d new=%d; mixed right after the kill %d; started by the previous "
        "launcher %d times; its own image left aside by the repairing launcher %d times, removed at the start after; "
        "longest next start %.2f s; sweep %.1f s\n",
        total, sweep.name, old_client, new_client, mixed_after_kill, by_previous, left_by_repair, longest,
        std::chrono::duration<double>(Clock::now() - sweep_start).count());
    std::fflush(stdout);
  }
}

}  // namespace
}  // namespace brellium
