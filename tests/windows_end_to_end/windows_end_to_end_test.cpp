// The cross-built Windows launcher (brellium_launcher.exe, brellium_launcher_dev.exe) run under
// wine as a black box, with its three standard streams on pipes, against the test servers on
// 127.0.0.1. Install roots are made the way docs/windows.md describes them: the executable, the
// Tcl/Tk runtime and, for the packaged launcher, the test interpreter (python3XY.dll + Lib\, the
// minor version the launcher is built for) of the dependency prefix, with the embeddable package's
// python3XY._pth and an empty Lib\site-packages\ (tests/windows_end_to_end/wine_support.h).
//
// scripts/windows-tests runs this program with the variables wine_support.h names, and
// BRELLIUM_WINDOWS_SCREENSHOT (optional) naming where the progress window's picture goes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "launcher/base/json_record.h"
#include "tests/support/background.h"
#include "tests/support/fixture_server.h"
#include "tests/support/run_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tls_server.h"
#include "tests/support/update_site.h"
#include "tests/support/xvfb_display.h"
#include "tests/windows_end_to_end/wine_support.h"

namespace fs = std::filesystem;
using brellium::Record;
using brellium::testing::Background;
using brellium::testing::embeddable_pth;
using brellium::testing::FixtureRequest;
using brellium::testing::FixtureServer;
using brellium::testing::Flavor;
using brellium::testing::installed_version;
using brellium::testing::kPython;
using brellium::testing::launch_under_wine;
using brellium::testing::launcher_executable;
using brellium::testing::make_client;
using brellium::testing::make_install_root;
using brellium::testing::make_package;
using brellium::testing::Package;
using brellium::testing::ProcessOptions;
using brellium::testing::ProcessOutcome;
using brellium::testing::python_stem;
using brellium::testing::python_zip;
using brellium::testing::run_process;
using brellium::testing::ServeOptions;
using brellium::testing::sha256_hex;
using brellium::testing::slurp;
using brellium::testing::TempDir;
using brellium::testing::version_response;
using brellium::testing::windows_path;
using brellium::testing::WINE;
using brellium::testing::wine_setup;
using brellium::testing::wineserver_command;
using brellium::testing::WineSession;
using brellium::testing::WineSetup;
using brellium::testing::write_file;

namespace {

using Env = brellium::testing::WineEnv;

// The environment of a program under wine: no display unless `env` names one.
Env without_display(Env env) {
  env.emplace("DISPLAY", std::nullopt);
  return env;
}

// Random bytes (a fixed seed): they do not compress, so a package carrying them is as large.
std::string incompressible(std::size_t size) {
  std::mt19937_64 random(20261215);
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; i += 8) {
    std::uint64_t v = random();
    for (std::size_t j = 0; j < 8 && i + j < size; ++j) bytes[i + j] = static_cast<char>(v >> (8 * j));
  }
  return bytes;
}

Record diagnostics(const fs::path& root) { return Record::parse(slurp(root / ".launcher" / "diagnostics.json")); }

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string without_cr(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  return text;
}

class WindowsLauncher : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!wine_setup().skip_reason.empty()) GTEST_SKIP() << wine_setup().skip_reason;
  }

  // An install root below the temporary directory (`relative` may hold Chinese names).
  fs::path make_root(const fs::path& relative, Flavor flavor, bool with_python = true) {
    fs::path root = tmp_.path() / relative;
    make_install_root(root, flavor, with_python);
    return root;
  }

  ProcessOutcome launch(const fs::path& root, Flavor flavor, Env env = {}, const std::vector<std::string>& args = {},
                        std::chrono::seconds timeout = std::chrono::seconds(180)) {
    return launch_under_wine(root, flavor, tmp_.path(), std::move(env), args, timeout);
  }

  static fs::path executable(const fs::path& root, Flavor flavor) { return launcher_executable(root, flavor); }

  // Serves `version` as an update built from a fresh client tree; `extra` adds files to it.
  Package offer_update(const std::string& version, const std::map<std::string, std::string>& extra = {},
                       ServeOptions options = {}) {
    fs::path tree = tmp_.path() / ("client-" + version);
    make_client(tree, version, server_.url());
    for (const auto& [name, bytes] : extra) write_file(tree / fs::u8path(name), bytes);
    Package p = make_package(tree, tmp_.path() / ("out-" + version));
    server_.serve_bytes("/files/c.zip", p.zip_bytes, options);
    server_.serve_json("/api/app/version", version_response(version, "files/c.zip", p.sha256));
    return p;
  }

  std::vector<FixtureRequest> range_requests() {
    std::vector<FixtureRequest> out;
    for (const auto& r : server_.requests_for("/files/c.zip")) {
      // Not the range probe (bytes=0-0): the parts.
      if (r.method == "GET" && !r.header("range").empty() && r.header("range") != "bytes=0-0") out.push_back(r);
    }
    return out;
  }

  static std::string log_text(const fs::path& root) { return slurp(root / ".launcher" / "launcher.log"); }

  TempDir tmp_;
  FixtureServer server_;
};

// The preflight pass downloads a package of more than 4 MiB in 512 KiB ranges with the built-in
// client (no curl on the search path) and the application then runs the new files.
TEST_F(WindowsLauncher, PreflightUpdateWithTheBuiltInClient) {
  fs::path root = make_root("BrelliumCalc", Flavor::packaged);
  make_client(root, "1.0.68", server_.url());
  const std::string data = incompressible(4500000);
  Package p = offer_update("1.0.70", {{"brellium_app/data.bin", data}});
  ASSERT_GT(p.zip_bytes.size(), 4194304u);

  ProcessOutcome r = launch(root, Flavor::packaged, {{"BRELLIUM_LAUNCHER_SKIP_POST_RUN_UPDATE", "1"}});
  EXPECT_EQ(r.exit_status, 0) << r.output;
  EXPECT_TRUE(contains(r.output, "client running 1.0.70")) << r.output;
  EXPECT_EQ(installed_version(root), "1.0.70");
  EXPECT_EQ(slurp(root / "brellium_app" / "data.bin"), data);
  EXPECT_EQ(diagnostics(root)["update_stage"], "preflight_updated");

  const auto ranges = range_requests();
  EXPECT_EQ(ranges.size(), (p.zip_bytes.size() + 524287) / 524288);
  for (const auto& range : ranges) EXPECT_EQ(range.header("user-agent").rfind("curl/", 0), std::string::npos);
  EXPECT_TRUE(contains(log_text(root), "Updated to 1.0.70")) << log_text(root);
}

// The same with the cross-built curl.exe on the search path, into an install root whose path
// and items have Chinese names.
TEST_F(WindowsLauncher, PreflightUpdateWithTheCurlToolUnderAChineseInstallRoot) {
  fs::path root = make_root(fs::u8path("用户 张三/澈岚计算"), Flavor::packaged);
  make_client(root, "1.0.68", server_.url());
  const std::string data = incompressible(4500000);
  Package p = offer_update("1.0.70", {{"brellium_app/data.bin", data}, {"资料/说明 第一版.txt", "说明文字\n"}});

  ProcessOutcome r =
      launch(root, Flavor::packaged,
             {{"BRELLIUM_LAUNCHER_SKIP_POST_RUN_UPDATE", "1"}, {"WINEPATH", windows_path(wine_setup().deps / "bin")}});
  EXPECT_EQ(r.exit_status, 0) << r.output;
  EXPECT_TRUE(contains(r.output, "client running 1.0.70")) << r.output;
  EXPECT_EQ(installed_version(root), "1.0.70");
  EXPECT_EQ(slurp(root / "brellium_app" / "data.bin"), data);
  EXPECT_EQ(slurp(root / fs::u8path("资料/说明 第一版.txt")), "说明文字\n");

  const auto ranges = range_requests();
  EXPECT_EQ(ranges.size(), (p.zip_bytes.size() + 524287) / 524288);
  for (const auto& range : ranges) EXPECT_EQ(range.header("user-agent").rfind("curl/", 0), 0u);
  Record d = diagnostics(root);
  EXPECT_EQ(d["root"], windows_path(root));
  EXPECT_EQ(d["executable"], windows_path(root / "brellium_launcher.exe"));
}

// A curl.exe on the search path that Windows cannot start (not a program, a damaged one, one
// built for another machine) does not stop the update: the ranges come through the built-in
// client, and the log names the tool once.
TEST_F(WindowsLauncher, UnusableCurlOnThePathGivesWayToTheBuiltInClient) {
  const std::string curl = slurp(wine_setup().deps / "bin" / "curl.exe");
  // The machine field of the PE header (at e_lfanew + 4) set to ARM64's.
  std::string arm64 = curl;
  const std::uint32_t pe = static_cast<unsigned char>(curl[0x3c]) | static_cast<unsigned char>(curl[0x3d]) << 8;
  arm64[pe + 4] = '\x64';
  arm64[pe + 5] = '\xaa';
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"text", "not a program\r\n"},
      {"damaged", curl.substr(0, 1024)},
      {"arm64", arm64},
  };
  Package p = offer_update("1.0.71", {{"brellium_app/data.bin", incompressible(4500000)}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path root = make_root(fs::path("curl-") += c.name, Flavor::packaged, false);
    make_client(root, "1.0.70", server_.url());
    const fs::path tools = tmp_.path() / (std::string("tools-") + c.name);
    write_file(tools / "curl.exe", c.bytes);
    server_.clear_requests();
    ProcessOutcome r =
        launch(root, Flavor::packaged, {{"BRELLIUM_LAUNCHER_CHECK_ONLY", "1"}, {"WINEPATH", windows_path(tools)}});
    EXPECT_EQ(r.exit_status, 0) << r.output;
    EXPECT_EQ(installed_version(root), "1.0.71");
    const auto ranges = range_requests();
    EXPECT_EQ(ranges.size(), (p.zip_bytes.size() + 524287) / 524288);
    for (const auto& range : ranges) EXPECT_EQ(range.header("user-agent").rfind("curl/", 0), std::string::npos);
    const std::string log = log_text(root);
    const std::string note = "] Transfer tool " + windows_path(tools / "curl.exe") +
                             " cannot be started, the ranges use the built-in client: cannot start ";
    EXPECT_TRUE(contains(log, note)) << log;
    EXPECT_EQ(log.find(note), log.rfind(note)) << log;
    EXPECT_FALSE(contains(log, "Download attempt 1 failed")) << log;
  }
}

// Check-only mode with a server that does not offer ranges: one whole-file download.
TEST_F(WindowsLauncher, CheckOnlyFallsBackToTheWholeFile) {
  fs::path root = make_root(fs::u8path("澈岚"), Flavor::packaged, false);
  make_client(root, "1.0.68", server_.url());
  ServeOptions whole;
  whole.accept_ranges = "";
  whole.honour_ranges = false;
  offer_update("1.0.70", {{"brellium_app/data.bin", incompressible(4500000)}}, whole);
  ProcessOutcome r = launch(root, Flavor::packaged, {{"BRELLIUM_LAUNCHER_CHECK_ONLY", "1"}});
  EXPECT_EQ(r.exit_status, 0) << r.output;
  EXPECT_FALSE(contains(r.output, "client running")) << r.output;
  EXPECT_EQ(installed_version(root), "1.0.70");
  EXPECT_TRUE(range_requests().empty());
  EXPECT_EQ(diagnostics(root)["update_stage"], "updated");
}

// The primary address fails (404); the mirror, tried next before the primary again, serves.
TEST_F(WindowsLauncher, MirrorAfterAFailingPrimary) {
  fs::path root = make_root("BrelliumCalc", Flavor::packaged, false);
  make_client(root, "1.0.68", server_.url());
  Package p = offer_update("1.0.70");
  Record response = Record::parse(version_response("1.0.70", "files/missing.zip", p.sha256));
  response["download_mirrors"] = Record::array({server_.url("/files/c.zip")});
  server_.serve_json("/api/app/version", response.dump());
  ProcessOutcome r = launch(root, Flavor::packaged, {{"BRELLIUM_LAUNCHER_CHECK_ONLY", "1"}});
  EXPECT_EQ(r.exit_status, 0) << r.output;
  EXPECT_EQ(installed_version(root), "1.0.70");
  int whole_file_gets = 0;
  for (const auto& q : server_.requests_for("/files/missing.zip")) {
    if (q.method == "GET" && q.header("range").empty()) ++whole_file_gets;
  }
  EXPECT_EQ(whole_file_gets, 1);  // one attempt at the primary address, then the mirror
  EXPECT_TRUE(contains(log_text(root), "Updated to 1.0.70")) << log_text(root);
}

// A wrong digest and a package with a member outside the unpacking directory change nothing.
TEST_F(WindowsLauncher, DigestMismatchAndUnsafeMemberLeaveTheClientAlone) {
  fs::path root = make_root("BrelliumCalc", Flavor::packaged, false);
  make_client(root, "1.0.68", server_.url());
  offer_update("1.0.70");
  server_.serve_json("/api/app/version", version_response("1.0.70", "files/c.zip", std::string(64, 'a')));
  ProcessOutcome r = launch(root, Flavor::packaged, {{"BRELLIUM_LAUNCHER_CHECK_ONLY", "1"}});
  EXPECT_EQ(r.exit_status, 0) << r.output;
  EXPECT_TRUE(contains(log_text(root), "Update skipped: sha256 mismatch")) << log_text(root);
  EXPECT_EQ(diagnostics(root)["last_error"], "sha256 mismatch");
  EXPECT_EQ(installed_version(root), "1.0.68");

  for (const char* unsafe : {"../../evil.txt", "..\\..\\evil.txt", "C:/evil.txt"}) {
    SCOPED_TRACE(unsafe);
    fs::path zip = tmp_.path() / "evil.zip";
    std::string bytes = python_zip(zip, {{"version.json", "{\"version\": \"1.0.70\"}"},
                                         {"run_app.py", "print('evil')\n"},
                                         {"brellium_app/__init__.py", ""},
                                         {unsafe, "outside"}});
    server_.serve_bytes("/files/c.zip", bytes);
    server_.serve_json("/api/app/version", version_response("1.0.70", "files/c.zip", sha256_hex(zip)));
    r = launch(root, Flavor::packaged, {{"BRELLIUM_LAUNCHER_CHECK_ONLY", "1"}});
    EXPECT_EQ(r.exit_status, 0) << r.output;
    EXPECT_EQ(diagnostics(root)["last_error"], "update package contains unsafe paths");
    EXPECT_EQ(installed_version(root), "1.0.68");
    EXPECT_FALSE(fs::exists(tmp_.path() / "evil.txt"));
    EXPECT_FALSE(fs::exists(root / ".launcher" / "evil.txt"));
  }
}

// Windows refuses to move a file another process holds open: the installation fails at
// run_app.py and the items already replaced are moved back from the work directory.
TEST_F(WindowsLauncher, RollbackWhenAClientFileIsHeldOpenByAnotherProcess) {
  fs::path root = make_root("BrelliumCalc", Flavor::packaged, false);
  make_client(root, "1.0.68", server_.url());
  offer_update("1.0.70");
  const std::string app_before = slurp(root / "brellium_app" / "__init__.py");

  fs::path held_marker = tmp_.path() / "held";
  fs::path release = tmp_.path() / "release";
  fs::path hold_script = tmp_.path() / "hold.py";
  write_file(hold_script,
             "import os, sys, time\n"
             "f = open(sys.argv[1], 'rb')\n"
             "open(sys.argv[2], 'w').close()\n"
             "for _ in range(1200):\n"
             "    if os.path.exists(sys.argv[3]): break\n"
             "    time.sleep(0.1)\n");
  Background holder({WINE, (wine_setup().python / "python.exe").string(), windows_path(hold_script),
                     windows_path(root / "run_app.py"), windows_path(held_marker), windows_path(release)},
                    without_display({}));
  ASSERT_TRUE(holder.wait_for(held_marker)) << holder.output();

  ProcessOutcome r = launch(root, Flavor::packaged, {{"BRELLIUM_LAUNCHER_CHECK_ONLY", "1"}});
  write_file(release, "");
  EXPECT_EQ(holder.finish(std::chrono::seconds(60)), 0) << holder.output();

  EXPECT_EQ(r.exit_status, 0) << r.output;
  EXPECT_EQ(installed_version(root), "1.0.68");
  EXPECT_EQ(slurp(root / "brellium_app" / "__init__.py"), app_before);
  EXPECT_TRUE(fs::exists(root / "run_app.py"));
  Record d = diagnostics(root);
  EXPECT_EQ(d["update_stage"], "failed");
  EXPECT_TRUE(contains(log_text(root), "Update skipped: ")) << log_text(root);
}

// No server: a client older than 1.0.68 may not start; the notice reaches standard output
// because no display can show the box.
TEST_F(WindowsLauncher, StartGateRefusesAnOldClient) {
  fs::path root = make_root("BrelliumCalc", Flavor::packaged);
  std::string dead_url;
  {
    FixtureServer gone;
    dead_url = gone.url();
  }
  make_client(root, "1.0.60", dead_url);
  ProcessOutcome r = launch(root, Flavor::packaged);
  EXPECT_EQ(r.exit_status, 2) << r.output;
  EXPECT_FALSE(contains(r.output, "client running")) << r.output;
  EXPECT_TRUE(contains(r.output,
                       "需要更新后再启动\r\n本机版本过旧，继续打开可能出现旧界面或重新登录异常。\r\n\r\n"
                       "请检查网络后重新打开软件；如仍失败，请把 .launcher\\diagnostics.json 和 "
                       ".launcher\\launcher.log 发给管理员。\r\n"))
      << r.output;
  EXPECT_EQ(diagnostics(root)["update_stage"], "preflight_failed");
}

// While one launcher runs the application, a second start in the session ends with 3.
TEST_F(WindowsLauncher, SecondLauncherEndsWithThree) {
  fs::path root = make_root("BrelliumCalc", Flavor::packaged);
  make_client(root, "1.0.70", server_.url());
  write_file(root / "run_app.py",
             "import os, sys, time\n"
             "open('running', 'w').close()\n"
             "for _ in range(1200):\n"
             "    if os.path.exists('release'): break\n"
             "    time.sleep(0.1)\n");
  Background first({WINE, executable(root, Flavor::packaged).string()},
                   without_display({{"BRELLIUM_LAUNCHER_DISABLE_PREFLIGHT_UPDATE", "1"},
                                    {"BRELLIUM_LAUNCHER_SKIP_POST_RUN_UPDATE", "1"}}));
  ASSERT_TRUE(first.wait_for(root / "running")) << first.output();

  ProcessOutcome second = launch(root, Flavor::packaged, {{"BRELLIUM_LAUNCHER_CHECK_ONLY", "1"}});
  write_file(root / "release", "");
  EXPECT_EQ(first.finish(std::chrono::seconds(60)), 0) << first.output();
  EXPECT_EQ(second.exit_status, 3) << second.output;
  EXPECT_TRUE(contains(second.output, "澈岚计算软件正在启动\r\n")) << second.output;
}

// The post-run pass installs for the next start; the log and the diagnostics record are written
// with Windows line endings and name Windows paths.
TEST_F(WindowsLauncher, PostRunUpdateLogAndDiagnostics) {
  fs::path root = make_root("BrelliumCalc", Flavor::packaged);
  make_client(root, "1.0.70", server_.url());
  offer_update("1.0.71");
  ProcessOutcome r =
      launch(root, Flavor::packaged, {{"BRELLIUM_LAUNCHER_DISABLE_PREFLIGHT_UPDATE", "1"}, {"APP_EXIT_STATUS", "4"}});
  EXPECT_EQ(r.exit_status, 4) << r.output;
  EXPECT_TRUE(contains(r.output, "client running 1.0.70")) << r.output;
  EXPECT_EQ(installed_version(root), "1.0.71");

  const std::string log = log_text(root);
  ASSERT_FALSE(log.empty());
  EXPECT_TRUE(contains(log, "Updated to 1.0.71\r\n")) << log;
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (log[i] == '\n') {
      ASSERT_TRUE(i > 0 && log[i - 1] == '\r') << "bare line feed at byte " << i;
    }
  }
  const std::string record = slurp(root / ".launcher" / "diagnostics.json");
  EXPECT_EQ(record.substr(0, 3), "{\r\n") << record;
  EXPECT_EQ(record.substr(record.size() - 3), "}\r\n") << record;
  Record d = Record::parse(record);
  EXPECT_EQ(d["update_stage"], "updated");
  EXPECT_EQ(d["updated_to"], "1.0.71");
  EXPECT_EQ(d["frozen"], true);
  EXPECT_EQ(d["root"], windows_path(root));
}

// The packaged launcher hosts the test interpreter: exit statuses, SystemExit, arguments,
// __file__, sys.path[0], the working directory and Chinese output.
TEST_F(WindowsLauncher, PackagedModeRunsTheEntryScriptInItsOwnProcess) {
  fs::path root = make_root(fs::u8path("澈岚计算"), Flavor::packaged);
  make_client(root, "1.0.70", server_.url());
  write_file(root / "run_app.py",
             "import json, os, sys, threading\n"
             "import brellium_app\n"
             "print(json.dumps({'argv': sys.argv, 'file': __file__, 'path0': sys.path[0],\n"
             "                  'cwd': os.getcwd(), 'name': __name__}, ensure_ascii=False))\n"
             "print('中文输出：澈岚计算软件')\n"
             "how = os.environ.get('HOW', '')\n"
             "if how == 'status': sys.exit(5)\n"
             "if how == 'text': sys.exit('再见')\n"
             "if how == 'none': sys.exit()\n"
             "if how == 'raise': raise ValueError('boom')\n"
             "if how == 'thread':\n"
             "    import time\n"
             "    def later():\n"
             "        time.sleep(1.5)\n"
             "        open('thread_done.txt', 'w').write('后台线程')\n"
             "    threading.Thread(target=later).start()\n");
  const Env quiet{{"BRELLIUM_LAUNCHER_DISABLE_PREFLIGHT_UPDATE", "1"}, {"BRELLIUM_LAUNCHER_SKIP_POST_RUN_UPDATE", "1"}};

  ProcessOutcome r = launch(root, Flavor::packaged, quiet, {"--flag", "中文参数"});
  ASSERT_EQ(r.exit_status, 0) << r.output;
  EXPECT_TRUE(contains(r.output, "中文输出：澈岚计算软件")) << r.output;
  const std::string script = windows_path(root / "run_app.py");
  const std::size_t start = r.output.find('{');
  ASSERT_NE(start, std::string::npos) << r.output;
  Record seen = Record::parse(r.output.substr(start, r.output.find('\n', start) - start));
  EXPECT_EQ(seen["argv"], Record::array({script, "--flag", "中文参数"}));
  EXPECT_EQ(seen["file"], script);
  EXPECT_EQ(seen["path0"], windows_path(root));
  EXPECT_EQ(seen["cwd"], windows_path(root));
  EXPECT_EQ(seen["name"], "__main__");

  struct Case {
    const char* how;
    int status;
    const char* output;
  } cases[] = {{"status", 5, ""}, {"text", 1, "再见"}, {"none", 1, ""}, {"raise", 1, "ValueError: boom"}};
  // The unhandled exception also gets a notice (on standard output without a display) naming it
  // and the log. (Its line ends are compared without CR: the test runtime shares the launcher's C
  // runtime and sets its standard output to binary mode when it starts.)
  const std::string crash_notice =
      "澈岚计算软件运行出错\n软件因未处理的错误而退出：ValueError: boom\n\n"
      "错误的详细信息已写入日志文件：" +
      windows_path(root / ".launcher" / "launcher.log") + "\n请把该文件发给管理员。\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    Env env = quiet;
    env["HOW"] = c.how;
    ProcessOutcome e = launch(root, Flavor::packaged, env);
    EXPECT_EQ(e.exit_status, c.status) << e.output;
    EXPECT_TRUE(contains(e.output, c.output)) << e.output;
    EXPECT_EQ(contains(without_cr(e.output), crash_notice), std::string(c.how) == "raise") << e.output;
  }
  // The unhandled exception's traceback is in the log as well as on standard error.
  const std::string log = log_text(root);
  EXPECT_TRUE(contains(log, "Application ended by an unhandled exception:\r\nTraceback (most recent call last):"))
      << log;
  EXPECT_TRUE(contains(log, "ValueError: boom")) << log;

  // The application's thread goes on through the post-run pass; the launcher waits for it before
  // it ends.
  server_.serve_json("/api/app/version", version_response("1.0.70", "files/c.zip", std::string(64, '0')));
  ProcessOutcome t =
      launch(root, Flavor::packaged, {{"BRELLIUM_LAUNCHER_DISABLE_PREFLIGHT_UPDATE", "1"}, {"HOW", "thread"}});
  EXPECT_EQ(t.exit_status, 0) << t.output;
  EXPECT_EQ(server_.requests_for("/api/app/version").size(), 1u);
  EXPECT_EQ(slurp(root / "thread_done.txt"), "后台线程");
}

// The application's pools of worker processes (multiprocessing's spawn method, the only one on
// Windows) start the launcher once per worker: each runs the worker only, without the
// single-instance rule (which would refuse it with 3 and a notice), an update pass or a log line.
// (concurrent.futures.ProcessPoolExecutor is left to the Linux test: under wine its manager
// thread stalls with any GUI-subsystem worker, Python's own included.)
TEST_F(WindowsLauncher, WorkerProcessesOfTheApplicationRunTheWorkerOnly) {
  fs::path root = make_root(fs::u8path("澈岚 workers"), Flavor::packaged);
  make_client(root, "1.0.70", server_.url());
  write_file(root / "run_app.py",
             "import multiprocessing, os, sys\n"
             "def square(x):\n"
             "    return x * x\n"
             "def who(_):\n"
             "    return os.getpid() != PARENT and sys.frozen and __name__ == '__mp_main__'\n"
             "PARENT = int(os.environ.setdefault('PARENT_PID', str(os.getpid())))\n"
             "if __name__ == '__main__':\n"
             "    multiprocessing.freeze_support()\n"
             "    with multiprocessing.Pool(3) as pool:\n"
             "        print('pool', pool.map(square, range(6)), all(pool.map(who, range(6))))\n"
             "        print('imap', list(pool.imap(square, range(4))))\n"
             "    os.environ['BRELLIUM_LAUNCHER_SKIP_POST_RUN_UPDATE'] = '1'\n");
  // The post-run pass on (the workers inherit it), the server offering nothing new.
  server_.serve_json("/api/app/version", version_response("1.0.70", "files/c.zip", std::string(64, '0')));
  ProcessOutcome r = launch(root, Flavor::packaged, {{"BRELLIUM_LAUNCHER_DISABLE_PREFLIGHT_UPDATE", "1"}});
  EXPECT_EQ(r.exit_status, 0) << r.output;
  EXPECT_TRUE(contains(r.output, "pool [0, 1, 4, 9, 16, 25] True\r\nimap [0, 1, 4, 9]\r\n")) << r.output;
  EXPECT_FALSE(contains(r.output, "澈岚计算软件正在启动")) << r.output;
  EXPECT_TRUE(server_.requests_for("/api/app/version").empty());
  EXPECT_EQ(log_text(root), "");
  EXPECT_FALSE(fs::exists(root / ".launcher" / "diagnostics.json"));
}

// The hosted application's native modules on the test runtime, shaped like the official one:
// ctypes calling into the system and back, sqlite3 writing a database file, ssl with a TLS
// request to a local server whose test authority the application trusts (and refused with the
// system's store alone), hashlib through OpenSSL.
TEST_F(WindowsLauncher, HostedApplicationUsesCtypesSqliteAndSsl) {
  brellium::testing::TlsServer tls("来自测试服务器");
  fs::path root = make_root(fs::u8path("澈岚 native"), Flavor::packaged);
  make_client(root, "1.0.70", server_.url());
  write_file(root / "test_ca.pem", tls.ca_pem());
  write_file(root / "run_app.py",
             "import ctypes, hashlib, json, os, sqlite3, ssl, urllib.error, urllib.request\n"
             "CMP = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int))\n"
             "numbers = (ctypes.c_int * 4)(3, 1, 4, 2)\n"
             "ctypes.cdll.msvcrt.qsort(numbers, 4, ctypes.sizeof(ctypes.c_int), CMP(lambda x, y: x[0] - y[0]))\n"
             "db = sqlite3.connect('计算.db')\n"
             "db.execute('create table if not exists t (name text)')\n"
             "db.execute(\"insert into t values ('澈岚')\")\n"
             "db.commit()\n"
             "url = os.environ['TLS_URL']\n"
             "trusted = ssl.create_default_context(cafile='test_ca.pem')\n"
             "trusted.verify_flags &= ~ssl.VERIFY_X509_STRICT  # the test certificate has no key identifiers\n"
             "body = urllib.request.urlopen(url, context=trusted, timeout=30).read().decode()\n"
             "try:\n"
             "    urllib.request.urlopen(url, context=ssl.create_default_context(), timeout=30)\n"
             "    refused = False\n"
             "except (ssl.SSLError, urllib.error.URLError):\n"
             "    refused = True\n"
             "print(json.dumps({'sorted': list(numbers), 'pid': ctypes.windll.kernel32.GetCurrentProcessId() > 0,\n"
             "    'rows': db.execute('select name from t').fetchall()[0][0], 'body': body, 'refused': refused,\n"
             "    'openssl': ssl.OPENSSL_VERSION.split()[0], 'sha3': hashlib.new('sha3_256', b'').hexdigest()[:8]},\n"
             "    ensure_ascii=False))\n");
  ProcessOutcome r = launch(root, Flavor::packaged,
                            {{"BRELLIUM_LAUNCHER_DISABLE_PREFLIGHT_UPDATE", "1"},
                             {"BRELLIUM_LAUNCHER_SKIP_POST_RUN_UPDATE", "1"},
                             {"TLS_URL", tls.url("/")}});
  ASSERT_EQ(r.exit_status, 0) << r.output;
  const std::size_t start = r.output.find('{');
  ASSERT_NE(start, std::string::npos) << r.output;
  Record seen = Record::parse(r.output.substr(start, r.output.find('\n', start) - start));
  EXPECT_EQ(seen["sorted"], Record::array({1, 2, 3, 4}));
  EXPECT_EQ(seen["pid"], true);
  EXPECT_EQ(seen["rows"], "澈岚");
  EXPECT_TRUE(fs::exists(root / fs::u8path("计算.db")));
  EXPECT_EQ(seen["body"], "来自测试服务器");
  EXPECT_EQ(seen["refused"], true);
  EXPECT_EQ(seen["openssl"], "OpenSSL");
  EXPECT_EQ(seen["sha3"], "a7ffc6f8");
  EXPECT_GE(tls.requests(), 1);
}

// The runtime the packaged launcher hosts is its own, whatever the machine says: hostile
// PYTHONHOME and PYTHONPATH, a registry path and a user site package change nothing, with the
// embeddable package's python3XY._pth as shipped, edited or deleted, and with the standard
// library in Lib\ or in the package's python3XY.zip. The application's third-party packages import
// from Lib\site-packages\ (pure Python and a compiled extension module built against the runtime)
// and from the install root.
TEST_F(WindowsLauncher, PackagedRuntimeIsIsolatedAndImportsTheApplicationsLibraries) {
  const WineSetup& w = wine_setup();
  const fs::path hostile = tmp_.path() / "hostile";
  write_file(hostile / "brellium_hostile_probe.py", "");
  write_file(hostile / "brellium_pure_pkg" / "__init__.py", "WHERE = 'hostile'\n");
  // The user site directory of every wine profile, and a registry path naming the hostile folder.
  for (const auto& user : fs::directory_iterator(fs::path(std::getenv("WINEPREFIX")) / "drive_c" / "users")) {
    write_file(user.path() / "AppData" / "Roaming" / "Python" / ("Python" + python_stem().substr(6)) / "site-packages" /
                   "brellium_user_probe.py",
               "");
  }
  ProcessOptions reg;
  reg.stdin_pipe = true;
  reg.stop_when_child_ends = true;
  ProcessOutcome added = run_process(
      {WINE, "reg", "add", "HKCU\\Software\\Python\\PythonCore\\" + w.python_version + "\\PythonPath\\brellium_hostile",
       "/ve", "/d", windows_path(hostile), "/f"},
      reg);
  ASSERT_EQ(added.exit_status, 0) << added.output;

  const std::string probe =
      "import json, os, sys\n"
      "import brellium_pure_pkg, root_pkg, brellium_ext_probe\n"
      "def importable(name):\n"
      "    try:\n"
      "        __import__(name)\n"
      "        return True\n"
      "    except ImportError:\n"
      "        return False\n"
      "print(json.dumps({'pure': brellium_pure_pkg.WHERE, 'root_pkg': root_pkg.WHERE,\n"
      "    'ext': brellium_ext_probe.twice(21), 'ext_version': brellium_ext_probe.built_for[:4],\n"
      "    'ext_file': brellium_ext_probe.__file__,\n"
      "    'hostile': importable('brellium_hostile_probe'), 'user': importable('brellium_user_probe'),\n"
      "    'frozen': getattr(sys, 'frozen', None), 'meipass': getattr(sys, '_MEIPASS', None),\n"
      "    'path0': sys.path[0], 'version': '%d.%d' % sys.version_info[:2], 'stdlib': json.__file__,\n"
      "    'prefix': sys.prefix, 'isolated': sys.flags.isolated,\n"
      "    'foreign_paths': [p for p in sys.path if 'hostile' in p]}, ensure_ascii=False))\n";
  struct Case {
    const char* name;
    bool stdlib_zip;                 // the standard library in python3XY.zip instead of Lib\ (the package's layout)
    std::optional<std::string> pth;  // nothing: deleted
  } cases[] = {
      {"pth as shipped", false, embeddable_pth()},
      {"pth edited", false, windows_path(hostile) + "\r\nimport site\r\n"},
      {"pth deleted", false, std::nullopt},
      {"stdlib in the zip", true, embeddable_pth()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path root = make_root(fs::u8path(std::string("澈岚 ") + c.name), Flavor::packaged);
    make_client(root, "1.0.70", server_.url());
    write_file(root / "run_app.py", probe);
    write_file(root / "Lib" / "site-packages" / "brellium_pure_pkg" / "__init__.py", "WHERE = 'site-packages'\n");
    fs::copy_file(w.bin_dir / "brellium_ext_probe.pyd", root / "Lib" / "site-packages" / "brellium_ext_probe.pyd");
    write_file(root / "root_pkg" / "__init__.py", "WHERE = 'root'\n");
    fs::remove(root / (python_stem() + "._pth"));
    if (c.pth) write_file(root / (python_stem() + "._pth"), *c.pth);
    if (c.stdlib_zip) {
      // The package's layout: the standard library zipped, no Lib\ but the administrator's
      // Lib\site-packages\.
      const char* zip_stdlib =
          "import os, sys, zipfile\n"
          "lib, out = sys.argv[1], sys.argv[2]\n"
          "with zipfile.ZipFile(out, 'w') as z:\n"
          "    for d, dirs, files in os.walk(lib):\n"
          "        dirs[:] = [x for x in dirs if x not in ('__pycache__', 'site-packages')]\n"
          "        for f in files:\n"
          "            if f.endswith('.py'):\n"
          "                p = os.path.join(d, f)\n"
          "                z.write(p, os.path.relpath(p, lib))\n";
      ProcessOutcome zipped = run_process(
          {kPython, "-c", zip_stdlib, (w.python / "Lib").string(), (root / (python_stem() + ".zip")).string()});
      ASSERT_EQ(zipped.exit_status, 0) << zipped.output;
      std::vector<fs::path> links;
      for (const auto& entry : fs::directory_iterator(root / "Lib")) {
        if (entry.path().filename() != "site-packages") links.push_back(entry.path());
      }
      for (const fs::path& link : links) fs::remove(link);
    }
    ProcessOutcome r = launch(root, Flavor::packaged,
                              {{"BRELLIUM_LAUNCHER_DISABLE_PREFLIGHT_UPDATE", "1"},
                               {"BRELLIUM_LAUNCHER_SKIP_POST_RUN_UPDATE", "1"},
                               {"PYTHONHOME", windows_path(hostile)},
                               {"PYTHONPATH", windows_path(hostile)},
                               {"PYTHONUSERBASE", windows_path(hostile)}});
    ASSERT_EQ(r.exit_status, 0) << r.output;
    const std::size_t start = r.output.find('{');
    ASSERT_NE(start, std::string::npos) << r.output;
    Record seen = Record::parse(r.output.substr(start, r.output.find('\n', start) - start));
    EXPECT_EQ(seen["pure"], "site-packages");
    EXPECT_EQ(seen["root_pkg"], "root");
    EXPECT_EQ(seen["ext"], 42);
    EXPECT_EQ(seen["ext_version"], w.python_version);
    EXPECT_EQ(seen["ext_file"], windows_path(root / "Lib" / "site-packages" / "brellium_ext_probe.pyd"));
    EXPECT_EQ(seen["hostile"], false);
    EXPECT_EQ(seen["user"], false);
    EXPECT_EQ(seen["foreign_paths"], Record::array());
    EXPECT_EQ(seen["frozen"], true);
    EXPECT_EQ(seen["meipass"], windows_path(root));
    EXPECT_EQ(seen["path0"], windows_path(root));
    EXPECT_EQ(seen["prefix"], windows_path(root));
    EXPECT_EQ(seen["version"], w.python_version);
    EXPECT_EQ(seen["isolated"], 1);
    const std::string stdlib = seen["stdlib"].get<std::string>();
    EXPECT_EQ(stdlib.rfind(windows_path(root / (c.stdlib_zip ? python_stem() + ".zip" : "Lib")), 0), 0u) << stdlib;
    EXPECT_EQ(log_text(root), "") << "a normal start writes nothing to the log";
  }
}

// Without its Python runtime beside it (missing, or another DLL under that name) the packaged
// launcher says so in Chinese, logs which DLL failed and why, and ends with 1.
TEST_F(WindowsLauncher, MissingPythonRuntimeGivesANotice) {
  const std::string dll = wine_setup().python_dll;
  struct Case {
    const char* name;
    bool foreign_dll;  // zlib1.dll copied in under the runtime's name
    std::string logged;
  } cases[] = {
      {"missing", false, "Python runtime unavailable: " + dll + " cannot be loaded from "},
      {"foreign", true, "Python runtime unavailable: " + dll + " in "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path root = make_root(c.name, Flavor::packaged, false);
    make_client(root, "1.0.70", server_.url());
    if (c.foreign_dll) fs::copy_file(root / "zlib1.dll", root / dll);
    ProcessOutcome r = launch(root, Flavor::packaged, {{"BRELLIUM_LAUNCHER_DISABLE_PREFLIGHT_UPDATE", "1"}});
    EXPECT_EQ(r.exit_status, 1) << r.output;
    EXPECT_TRUE(contains(r.output, "澈岚计算软件启动失败\r\n无法加载软件自带的 Python 运行库（" + dll + "）"))
        << r.output;
    const std::string log = log_text(root);
    EXPECT_TRUE(contains(log, c.logged)) << log;
    if (!c.foreign_dll) EXPECT_TRUE(contains(log, ": Windows error 126 (")) << log;
    if (c.foreign_dll) EXPECT_TRUE(contains(log, " is not a Python runtime")) << log;
  }
  // A runtime that loads but cannot start (its standard library gone) says that, not "damaged".
  fs::path root = make_root("no stdlib", Flavor::packaged);
  make_client(root, "1.0.70", server_.url());
  for (const auto& entry : fs::directory_iterator(root / "Lib")) {
    if (entry.path().filename() != "site-packages") fs::remove(entry.path());
  }
  ProcessOutcome r = launch(root, Flavor::packaged, {{"BRELLIUM_LAUNCHER_DISABLE_PREFLIGHT_UPDATE", "1"}});
  EXPECT_EQ(r.exit_status, 1) << r.output;
  const std::string shown = without_cr(r.output);
  EXPECT_TRUE(contains(shown, "澈岚计算软件启动失败\n软件自带的 Python 运行库（" + dll +
                                  "）无法启动：cannot start the Python runtime: "))
      << r.output;
  EXPECT_TRUE(
      contains(shown, "\n\n软件的标准库（" + python_stem() +
                          ".zip 或 Lib 文件夹）可能缺失或不完整，请从官网重新下载安装最新版。详细信息已写入日志文件：" +
                          windows_path(root / ".launcher" / "launcher.log") + "\n"))
      << r.output;
  EXPECT_FALSE(contains(r.output, "文件已损坏")) << r.output;
  EXPECT_TRUE(contains(log_text(root), "Python runtime unavailable: cannot start the Python runtime: "))
      << log_text(root);
  // Ended at once: no post-run pass asked the server.
  EXPECT_TRUE(server_.requests_for("/api/app/version").empty());
}

// The packaged executable imports its own Python version's runtime and no other.
TEST_F(WindowsLauncher, PackagedExecutableNamesOnlyItsPythonRuntime) {
  const std::string bytes = slurp(wine_setup().bin_dir / "brellium_launcher.exe");
  std::set<std::string> named;
  const std::regex dll_name("python3[0-9]*\\.dll", std::regex::icase);
  for (auto it = std::sregex_iterator(bytes.begin(), bytes.end(), dll_name); it != std::sregex_iterator(); ++it) {
    named.insert(it->str());
  }
  EXPECT_EQ(named, std::set<std::string>{wine_setup().python_dll});
  EXPECT_EQ(wine_setup().python_version, "3.13");
}

// UTF-16LE bytes of UTF-8 text (characters of the Basic Multilingual Plane), as Windows resources
// hold their strings.
std::string utf16le(const std::string& utf8) {
  std::string out;
  for (std::size_t i = 0; i < utf8.size();) {
    unsigned c = static_cast<unsigned char>(utf8[i]);
    unsigned code = c;
    std::size_t n = 1;
    if (c >= 0xE0) {
      code = (c & 0x0F) << 12 | (static_cast<unsigned char>(utf8[i + 1]) & 0x3F) << 6 |
             (static_cast<unsigned char>(utf8[i + 2]) & 0x3F);
      n = 3;
    } else if (c >= 0xC0) {
      code = (c & 0x1F) << 6 | (static_cast<unsigned char>(utf8[i + 1]) & 0x3F);
      n = 2;
    }
    out += static_cast<char>(code & 0xFF);
    out += static_cast<char>(code >> 8);
    i += n;
  }
  return out;
}

// Both executables carry their Windows resources (read with icoutils' wrestool): the icon, the
// version information in Chinese with the build's file version, and the application manifest;
// the PE header carries no link time, so the same source builds the same bytes.
TEST_F(WindowsLauncher, ExecutablesCarryTheirResources) {
  if (access("/usr/bin/wrestool", X_OK) != 0) GTEST_SKIP() << "icoutils' wrestool is not installed";
  for (const char* name : {"brellium_launcher.exe", "brellium_launcher_dev.exe"}) {
    SCOPED_TRACE(name);
    const fs::path exe = wine_setup().bin_dir / name;
    auto resource = [&](const char* type) {
      ProcessOutcome r = run_process({"/usr/bin/wrestool", "-x", "--raw", "-t", type, exe.string()});
      EXPECT_EQ(r.exit_status, 0) << r.output;
      return r.output;
    };
    const std::string manifest = resource("24");
    for (const char* part : {"<requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>",
                             ">PerMonitorV2, PerMonitor</dpiAwareness>", ">true/pm</dpiAware>",
                             "name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\"",
                             "<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>"}) {
      EXPECT_TRUE(contains(manifest, part)) << part;
    }
    // The version information's strings: each key, padding to a 4-byte boundary, its value.
    const std::string version = resource("16");
    auto value_of = [&](const std::string& key) {
      const std::string k = utf16le(key) + std::string(2, '\0');
      std::size_t i = version.find(k);
      if (i == std::string::npos) return std::string("(missing)");
      i += k.size();
      while (i + 1 < version.size() && version[i] == '\0' && version[i + 1] == '\0') i += 2;
      std::string value;
      for (; i + 1 < version.size() && !(version[i] == '\0' && version[i + 1] == '\0'); i += 2) {
        value += version.substr(i, 2);
      }
      return value;
    };
    EXPECT_EQ(value_of("ProductName"), utf16le("澈岚计算软件"));
    EXPECT_EQ(value_of("CompanyName"), utf16le("QRVX"));
    EXPECT_EQ(value_of("OriginalFilename"), utf16le(name));
    // The file version: numbers and dots ("1.0.0.0" unless the build sets another).
    std::string file_version;
    for (std::size_t i = 0; i < value_of("FileVersion").size(); i += 2) file_version += value_of("FileVersion")[i];
    EXPECT_TRUE(std::regex_match(file_version, std::regex("[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+"))) << file_version;
    // The group icon names six images, the largest 256 pixels wide (written as 0).
    const std::string icons = resource("14");
    ASSERT_GE(icons.size(), 6u);
    EXPECT_EQ(static_cast<unsigned char>(icons[4]), 6u);
    const std::string bytes = slurp(exe);
    const std::uint32_t pe = static_cast<unsigned char>(bytes[0x3c]) | static_cast<unsigned char>(bytes[0x3d]) << 8;
    EXPECT_EQ(bytes.substr(pe + 8, 4), std::string(4, '\0')) << "a link time in the PE header";
  }
}

// A differential update under wine: with the installed release's package in the download
// directory and a chunk map offered, the launcher fetches only the changed chunks as byte ranges
// (the built-in client), rebuilds the new package byte for byte and installs it.
TEST_F(WindowsLauncher, DifferentialUpdateFetchesOnlyTheChangedChunks) {
  auto make_tree = [&](const std::string& version, int changed) {
    fs::path tree = tmp_.path() / ("client-" + version);
    make_client(tree, version, server_.url());
    for (int i = 0; i < 16; ++i) {
      std::string data = incompressible(256 * 1024);
      if (i < changed) data.replace(0, version.size(), version);  // a changed table
      std::rotate(data.begin(), data.begin() + (i * 4099) % data.size(), data.end());
      write_file(tree / fs::u8path("资料") / ("table" + std::to_string(i) + ".bin"), data);
    }
    return tree;
  };
  const fs::path old_site = tmp_.path() / "site-1.0.70";
  const fs::path new_site = tmp_.path() / "site-1.0.71";
  make_package(make_tree("1.0.70", 0), old_site);
  make_package(make_tree("1.0.71", 1), new_site);
  const std::string old_zip = "brellium_client_1.0.70.zip";
  const std::string new_zip = "brellium_client_1.0.71.zip";
  const std::string new_package = slurp(new_site / "files" / new_zip);
  server_.serve_bytes("/files/" + new_zip, new_package);
  server_.serve_bytes("/files/" + new_zip + ".chunks", slurp(new_site / "files" / (new_zip + ".chunks")));
  server_.serve_json("/api/app/version", slurp(new_site / "api" / "app" / "version"));

  fs::path root = make_root(fs::u8path("澈岚"), Flavor::packaged, false);
  make_client(root, "1.0.70", server_.url());
  fs::create_directories(root / ".launcher" / "downloads");
  fs::copy_file(old_site / "files" / old_zip, root / ".launcher" / "downloads" / old_zip);

  ProcessOutcome r = launch(root, Flavor::packaged, {{"BRELLIUM_LAUNCHER_CHECK_ONLY", "1"}});
  ASSERT_EQ(r.exit_status, 0) << r.output;
  EXPECT_EQ(installed_version(root), "1.0.71");
  EXPECT_EQ(slurp(root / ".launcher" / "downloads" / new_zip), new_package);
  const std::string log = log_text(root);
  const std::regex line("Differential download: ([0-9]+) of ([0-9]+) bytes fetched \\(([0-9]+) chunks reused from " +
                        old_zip + "\\)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(log, m, line)) << log;
  EXPECT_EQ(std::stoull(m[2].str()), new_package.size());
  EXPECT_LT(std::stoull(m[1].str()), new_package.size() / 4) << log;
  EXPECT_GT(std::stoull(m[3].str()), 0u);
  // Only byte ranges of the new package travelled, never the whole file.
  std::uint64_t ranged = 0;
  for (const FixtureRequest& q : server_.requests_for("/files/" + new_zip)) {
    EXPECT_FALSE(q.method == "GET" && q.header("range").empty()) << q.request_line;
    std::smatch bounds;
    const std::string range = q.header("range");
    if (std::regex_match(range, bounds, std::regex("bytes=([0-9]+)-([0-9]+)"))) {
      ranged += std::stoull(bounds[2].str()) - std::stoull(bounds[1].str()) + 1;
    }
  }
  EXPECT_LT(ranged, new_package.size() / 4);
}

// The development launcher runs the interpreter it finds on the search path as a child.
TEST_F(WindowsLauncher, DevelopmentModeRunsTheInterpreterOnThePath) {
  fs::path root = make_root("dev", Flavor::development);
  make_client(root, "1.0.70", server_.url());
  ProcessOutcome r = launch(root, Flavor::development,
                            {{"BRELLIUM_LAUNCHER_DISABLE_PREFLIGHT_UPDATE", "1"},
                             {"BRELLIUM_LAUNCHER_SKIP_POST_RUN_UPDATE", "1"},
                             {"APP_EXIT_STATUS", "6"},
                             {"WINEPATH", windows_path(wine_setup().python)}});
  EXPECT_EQ(r.exit_status, 6) << r.output;
  EXPECT_TRUE(contains(r.output, "client running 1.0.70")) << r.output;
}

// The progress window under wine on a virtual display: a slow download keeps it open while two
// pictures are taken; the bar moves between them.
TEST_F(WindowsLauncher, ProgressWindowShowsUnderWine) {
  const std::string display = brellium::testing::ensure_test_display();
  if (!display.empty()) GTEST_SKIP() << display;
  if (access("/usr/bin/import", X_OK) != 0) GTEST_SKIP() << "ImageMagick's import is not installed";
  // A session of its own, started with the display, so wine's desktop can draw.
  wineserver_command("-k");
  const std::string x_display = std::getenv("DISPLAY");

  fs::path root = make_root("BrelliumCalc", Flavor::packaged, false);
  make_client(root, "1.0.68", server_.url());
  ServeOptions slow;
  slow.bytes_per_second = 60000;
  offer_update("1.0.70", {{"brellium_app/data.bin", incompressible(600000)}}, slow);

  Background launcher({WINE, executable(root, Flavor::packaged).string()},
                      {{"BRELLIUM_LAUNCHER_CHECK_ONLY", "1"}, {"DISPLAY", x_display}});
  fs::path pictures = tmp_.path() / "pictures";
  fs::create_directories(pictures);
  // The window opens once the version answer is in; then the download takes about ten seconds.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (server_.requests_for("/files/c.zip").empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  std::vector<std::string> shots;
  for (int i = 0; i < 2; ++i) {
    fs::path shot = pictures / ("shot" + std::to_string(i) + ".png");
    ProcessOutcome s = run_process({"/usr/bin/import", "-display", x_display, "-window", "root", shot.string()});
    EXPECT_EQ(s.exit_status, 0) << s.output;
    shots.push_back(slurp(shot));
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
  }
  EXPECT_EQ(launcher.finish(std::chrono::seconds(120)), 0) << launcher.output();
  wineserver_command("-k");
  WineSession::start();

  EXPECT_EQ(installed_version(root), "1.0.70");
  EXPECT_FALSE(contains(log_text(root), "Update progress window skipped")) << log_text(root);
  ASSERT_EQ(shots.size(), 2u);
  EXPECT_FALSE(shots[0].empty());
  EXPECT_NE(shots[0], shots[1]) << "the progress bar did not move";
  if (const char* keep = std::getenv("BRELLIUM_WINDOWS_SCREENSHOT"); keep && *keep) {
    fs::copy_file(pictures / "shot0.png", keep, fs::copy_options::overwrite_existing);
    fs::copy_file(pictures / "shot1.png", fs::path(keep).replace_extension(".second.png"),
                  fs::copy_options::overwrite_existing);
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new WineSession);
  return RUN_ALL_TESTS();
}
