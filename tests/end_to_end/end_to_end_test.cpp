// The whole launcher, end to end: the real executables copied into temporary install roots,
// against a real update server on 127.0.0.1 (the fixture server, and nginx as a static site).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "launcher/base/json_record.h"
#include "tests/support/fixture_server.h"
#include "tests/support/nginx_site_test.h"
#include "tests/support/run_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/update_site.h"

namespace fs = std::filesystem;
using brellium::Record;
using brellium::testing::FixtureConnection;
using brellium::testing::FixtureRequest;
using brellium::testing::FixtureServer;
using brellium::testing::installed_version;
using brellium::testing::kPython;
using brellium::testing::launcher_options;
using brellium::testing::make_client;
using brellium::testing::make_package;
using brellium::testing::NginxSiteTest;
using brellium::testing::Package;
using brellium::testing::ProcessOptions;
using brellium::testing::ProcessOutcome;
using brellium::testing::python_zip;
using brellium::testing::run_process;
using brellium::testing::sha256_hex;
using brellium::testing::slurp;
using brellium::testing::TempDir;
using brellium::testing::version_response;
using brellium::testing::write_file;

namespace {

// Runs the launcher executables as child processes and judges them from outside: exit status,
// printed output, diagnostics.json, launcher.log and the files left in the install root. A test
// writes an old client into the root, puts a package and a version response on a local server,
// launches, then compares. The fixture server tests steer the launcher with environment variables
// that switch its preflight or post-run pass off, so the recorded stage can be tied to one pass.
// The last test serves the update from nginx instead and reads its access log.
Record diagnostics(const fs::path& root) { return Record::parse(slurp(root / ".launcher" / "diagnostics.json")); }

// The name ends up in the test's name, and the executable is both the file taken from
// BRELLIUM_BIN_DIR and its name in the install root.
struct Mode {
  const char* name;
  const char* executable;
};

class EndToEnd : public ::testing::TestWithParam<Mode> {
 protected:
  // GoogleTest builds a new fixture for each test, so the root starts with the executable alone; a
  // test must write the client files itself before it launches.
  void SetUp() override {
    root_ = tmp_.path() / "BrelliumCalc";
    fs::create_directories(root_);
    exe_ = root_ / GetParam().executable;
    fs::copy_file(fs::path(BRELLIUM_BIN_DIR) / GetParam().executable, exe_);
  }

  ProcessOutcome launch(std::map<std::string, std::optional<std::string>> env = {}) {
    return run_process({exe_.string()}, launcher_options(std::move(env), tmp_.path()));
  }

  // Serves `version` as an update built from a fresh client tree.
  Package offer_update(const std::string& version) {
    fs::path tree = tmp_.path() / ("client-" + version);
    make_client(tree, version, server_.url());
    Package p = make_package(tree, tmp_.path() / ("out-" + version));
    server_.serve_bytes("/files/c.zip", p.zip_bytes);
    // The response names the package by a relative address, which the launcher resolves against
    // the server: "files/c.zip" is requested as /files/c.zip. The digest comes from the same
    // make_package result as the served bytes, so the two agree unless a test replaces one.
    server_.serve_json("/api/app/version", version_response(version, "files/c.zip", p.sha256));
    return p;
  }

  std::string log_text() { return slurp(root_ / ".launcher" / "launcher.log"); }

  TempDir tmp_;
  FixtureServer server_;
  fs::path root_;
  fs::path exe_;
};

TEST_P(EndToEnd, PreflightInstallsTheUpdateAndTheApplicationRunsTheNewFiles) {
  make_client(root_, "1.0.68", server_.url());
  offer_update("1.0.70");

  // With the post-run pass off, the stage read from diagnostics.json below is the one the
  // preflight pass left.
  ProcessOutcome r = launch({{"BRELLIUM_LAUNCHER_SKIP_POST_RUN_UPDATE", "1"}});
  EXPECT_EQ(r.exit_status, 0) << r.output;
  EXPECT_NE(r.output.find("client running 1.0.70"), std::string::npos) << r.output;
  EXPECT_EQ(installed_version(root_), "1.0.70");

  Record d = diagnostics(root_);
  EXPECT_EQ(d["update_stage"], "preflight_updated");
  // local_version is the version after the update, so it equals updated_to and no longer says
  // 1.0.68.
  EXPECT_EQ(d["local_version"], "1.0.70");
  EXPECT_EQ(d["updated_to"], "1.0.70");

  // The kept package is named after the version, not after the c.zip it was fetched as. The .part
  // file and the staging directory must be gone once the update is in.
  EXPECT_TRUE(fs::exists(root_ / ".launcher" / "downloads" / "brellium_client_1.0.70.zip"));
  EXPECT_FALSE(fs::exists(root_ / ".launcher" / "downloads" / "brellium_client_1.0.70.zip.part"));
  EXPECT_FALSE(fs::exists(root_ / ".launcher" / "staging"));
  ASSERT_TRUE(fs::exists(root_ / ".launcher" / "backups"));
  int backups = 0;
  for (const auto& e : fs::directory_iterator(root_ / ".launcher" / "backups")) {
    ++backups;
    // The backup holds the replaced release, so its version.json still says 1.0.68.
    EXPECT_EQ(Record::parse(slurp(e.path() / "version.json"))["version"], "1.0.68");
  }
  EXPECT_EQ(backups, 1);
  std::string log = log_text();
  EXPECT_NE(log.find("Downloading " + server_.url("/files/c.zip")), std::string::npos) << log;
  EXPECT_NE(log.find("Updated to 1.0.70"), std::string::npos) << log;
}

TEST_P(EndToEnd, PostRunPassInstallsTheUpdateForTheNextStart) {
  make_client(root_, "1.0.68", server_.url());
  offer_update("1.0.70");

  // The application runs before the post-run pass, so it prints the old version although 1.0.70 is
  // on disk when the launcher exits. Its status 5 must come through a successful update unchanged.
  ProcessOutcome first = launch({{"BRELLIUM_LAUNCHER_DISABLE_PREFLIGHT_UPDATE", "1"}, {"APP_EXIT_STATUS", "5"}});
  EXPECT_EQ(first.exit_status, 5) << first.output;
  EXPECT_NE(first.output.find("client running 1.0.68"), std::string::npos) << first.output;
  EXPECT_EQ(installed_version(root_), "1.0.70");
  EXPECT_EQ(diagnostics(root_)["update_stage"], "updated");

  // Both passes are off here, so the new version in the output can only come from the files the
  // first launch installed.
  ProcessOutcome second =
      launch({{"BRELLIUM_LAUNCHER_DISABLE_PREFLIGHT_UPDATE", "1"}, {"BRELLIUM_LAUNCHER_SKIP_POST_RUN_UPDATE", "1"}});
  EXPECT_NE(second.output.find("client running 1.0.70"), std::string::npos) << second.output;
}

TEST_P(EndToEnd, CheckOnlyModeUpdatesWithoutStartingTheApplication) {
  make_client(root_, "1.0.68", server_.url());
  offer_update("1.0.70");
  ProcessOutcome r = launch({{"BRELLIUM_LAUNCHER_CHECK_ONLY", "1"}});
  EXPECT_EQ(r.exit_status, 0) << r.output;
  EXPECT_EQ(r.output.find("client running"), std::string::npos) << r.output;
  EXPECT_EQ(installed_version(root_), "1.0.70");
  // This mode records "updated", as the post-run pass does, not the "preflight_updated" of a
  // normal start.
  EXPECT_EQ(diagnostics(root_)["update_stage"], "updated");
}

TEST_P(EndToEnd, StartGateWithoutNetwork) {
  // The gate looks at the engine and the version together. Letter case is ignored, so "HTML" at
  // 1.0.68 starts, but spaces are not trimmed, so " html" is refused even at 1.0.70. An html
  // client at 1.0.60 is too old, and "qt" is refused even at 2.0.
  struct Case {
    const char* ui_engine;
    const char* version;
    bool starts;
  } cases[] = {
      {"html", "1.0.70", true}, {"HTML", "1.0.68", true},   {"html", "1.0.60", false},
      {"", "1.0.70", false},    {" html", "1.0.70", false}, {"qt", "2.0", false},
  };
  // A port nobody listens on: take one from a server that is then gone.
  std::string dead_url;
  {
    // The server is destroyed at the end of this block; only its address outlives it.
    FixtureServer gone;
    dead_url = gone.url();
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ui_engine) + " " + c.version);
    // Each case rewrites the client in the same root, so the log keeps growing while version.json
    // is that of the current case.
    make_client(root_, c.version, dead_url, c.ui_engine);
    ProcessOutcome r = launch({{"BRELLIUM_LAUNCHER_SKIP_POST_RUN_UPDATE", "1"}});
    EXPECT_EQ(diagnostics(root_)["update_stage"], "preflight_failed");
    if (c.starts) {
      EXPECT_EQ(r.exit_status, 0) << r.output;
      EXPECT_NE(r.output.find("client running"), std::string::npos) << r.output;
      EXPECT_EQ(r.output.find("需要更新后再启动"), std::string::npos) << r.output;
    } else {
      // Status 2 is the launcher's own refusal; the application never ran to return one.
      EXPECT_EQ(r.exit_status, 2) << r.output;
      EXPECT_EQ(r.output.find("client running"), std::string::npos) << r.output;
      EXPECT_NE(r.output.find("需要更新后再启动\n本机版本过旧，继续打开可能出现旧界面或重新登录异常。\n\n"
                              "请检查网络后重新打开软件；如仍失败，请把 .launcher\\diagnostics.json 和 "
                              ".launcher\\launcher.log 发给管理员。\n"),
                std::string::npos)
          << r.output;
    }
  }
  EXPECT_NE(log_text().find("Preflight update failed: "), std::string::npos);
}

TEST_P(EndToEnd, MissingOrBrokenVersionFileRefusesTheStart) {
  // A runnable run_app.py is in place, so the missing version.json alone explains why nothing
  // starts.
  write_file(root_ / "run_app.py", "print('client running')\n");
  ProcessOutcome missing = launch();
  EXPECT_EQ(missing.exit_status, 2) << missing.output;
  EXPECT_NE(
      missing.output.find(
          "澈岚计算软件启动失败\n本机安装不完整，缺少 version.json 或版本文件损坏。请从官网重新下载安装最新版。\n"),
      std::string::npos)
      << missing.output;
  Record d = diagnostics(root_);
  EXPECT_EQ(d["update_stage"], "local_version_failed");
  EXPECT_EQ(d["last_error"], "version.json not found");
  const std::string before = slurp(root_ / ".launcher" / "diagnostics.json");

  write_file(root_ / "version.json", "{\"version\": ");
  ProcessOutcome broken = launch();
  EXPECT_EQ(broken.exit_status, 2) << broken.output;
  EXPECT_EQ(broken.output.find("client running"), std::string::npos);
  // With an unreadable version.json the diagnostics are not rewritten: the file stays byte for
  // byte as the first launch left it, and the log gets a line about the skipped write instead.
  EXPECT_EQ(slurp(root_ / ".launcher" / "diagnostics.json"), before);
  EXPECT_NE(log_text().find("Diagnostics write skipped: "), std::string::npos) << log_text();
}

TEST_P(EndToEnd, DigestMismatchInThePostRunPassKeepsTheApplicationStatus) {
  make_client(root_, "1.0.68", server_.url());
  Package p = offer_update("1.0.70");
  // Replaces the response that offer_update registered. The package stays intact and downloadable,
  // so the digest comparison is what stops the update.
  server_.serve_json("/api/app/version", version_response("1.0.70", "files/c.zip", std::string(64, '0')));
  ProcessOutcome r = launch({{"BRELLIUM_LAUNCHER_DISABLE_PREFLIGHT_UPDATE", "1"}, {"APP_EXIT_STATUS", "7"}});
  EXPECT_EQ(r.exit_status, 7) << r.output;
  EXPECT_NE(log_text().find("Update skipped: sha256 mismatch"), std::string::npos) << log_text();
  Record d = diagnostics(root_);
  EXPECT_EQ(d["update_stage"], "failed");
  EXPECT_EQ(d["last_error"], "sha256 mismatch");
  EXPECT_EQ(installed_version(root_), "1.0.68");
}

TEST_P(EndToEnd, PackageWithUnsafePathsIsRefused) {
  make_client(root_, "1.0.68", server_.url());
  fs::path zip = tmp_.path() / "evil.zip";
  // The first three entries make the archive look like a complete client, and the response below
  // carries its true digest. The update therefore gets past the digest check and fails on the last
  // entry's path.
  std::string bytes = python_zip(zip, {{"version.json", "{\"version\": \"1.0.70\"}"},
                                       {"run_app.py", "print('evil')\n"},
                                       {"brellium_app/__init__.py", ""},
                                       {"../../evil.txt", "outside"}});
  server_.serve_bytes("/files/c.zip", bytes);
  server_.serve_json("/api/app/version", version_response("1.0.70", "files/c.zip", sha256_hex(zip)));
  ProcessOutcome r = launch({{"BRELLIUM_LAUNCHER_SKIP_POST_RUN_UPDATE", "1"}});
  EXPECT_EQ(r.exit_status, 0) << r.output;  // html 1.0.68 may start after a failed pass
  EXPECT_NE(r.output.find("client running 1.0.68"), std::string::npos) << r.output;
  EXPECT_EQ(diagnostics(root_)["last_error"], "update package contains unsafe paths");
  // Where "../../evil.txt" would land depends on the directory it is unpacked in: from
  // .launcher/staging it is the root, one level deeper it is .launcher, and from .launcher itself
  // it is the directory above the root. All three must stay empty of it.
  EXPECT_FALSE(fs::exists(root_ / ".launcher" / "evil.txt"));
  EXPECT_FALSE(fs::exists(root_ / "evil.txt"));
  EXPECT_FALSE(fs::exists(tmp_.path() / "evil.txt"));
}

// Runs every TEST_P above once per executable; the last argument turns the mode's name into the
// suffix, as in "/packaged".
INSTANTIATE_TEST_SUITE_P(Modes, EndToEnd,
                         ::testing::Values(Mode{"packaged", "brellium_launcher"},
                                           Mode{"development", "brellium_launcher_dev"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The packaged launcher installed as brellium_launcher.exe never replaces itself, even when the
// package carries one; the development launcher manages the file like any other item.
TEST(EndToEndExecutable, RunningExecutableIsLeftAloneInPackagedMode) {
  for (const bool packaged : {true, false}) {
    SCOPED_TRACE(packaged ? "packaged" : "development");
    TempDir tmp;
    FixtureServer server;
    fs::path root = tmp.path() / "root";
    make_client(root, "1.0.68", server.url());
    // The packaged launcher is renamed on copying, so the running program is the very file the
    // package also carries.
    fs::path exe = root / (packaged ? "brellium_launcher.exe" : "brellium_launcher_dev");
    fs::copy_file(fs::path(BRELLIUM_BIN_DIR) / (packaged ? "brellium_launcher" : "brellium_launcher_dev"), exe);
    // The development launcher runs under another name, so a stand-alone file takes the .exe name
    // and can show whether it gets replaced.
    if (!packaged) write_file(root / "brellium_launcher.exe", "old launcher");
    const std::string exe_before = slurp(root / "brellium_launcher.exe");

    fs::path tree = tmp.path() / "client";
    make_client(tree, "1.0.70", server.url());
    write_file(tree / "brellium_launcher.exe", "new launcher from the package");
    Package p = make_package(tree, tmp.path() / "out");
    server.serve_bytes("/files/c.zip", p.zip_bytes);
    server.serve_json("/api/app/version", version_response("1.0.70", "files/c.zip", p.sha256));

    ProcessOptions o;
    o.env = {{"BRELLIUM_LAUNCHER_SKIP_POST_RUN_UPDATE", "1"}};
    ProcessOutcome r = run_process({exe.string()}, o);
    EXPECT_EQ(r.exit_status, 0) << r.output;
    EXPECT_EQ(installed_version(root), "1.0.70");
    if (packaged) {
      EXPECT_EQ(slurp(root / "brellium_launcher.exe"), exe_before);
    } else {
      EXPECT_EQ(slurp(root / "brellium_launcher.exe"), "new launcher from the package");
    }
  }
}

// nginx as a plain static update site, the way an administrator hosts it: the version response is
// a file, the package is served with byte ranges (large enough for the parallel download).
class EndToEndNginx : public NginxSiteTest {};

TEST_F(EndToEndNginx, UpdatesFromAStaticSite) {
  make_client(root_, "1.0.68", nginx_->base_url());
  fs::copy_file(fs::path(BRELLIUM_BIN_DIR) / "brellium_launcher", root_ / "brellium_launcher");

  fs::path tree = tmp_.path() / "client";
  make_client(tree, "1.0.70", nginx_->base_url());
  {
    std::string data(5 * 1024 * 1024, '\0');
    unsigned x = 12345;
    // A fixed seed gives the same bytes on each run. The top byte of each state is taken because
    // the low bits of such a generator repeat in short cycles, which would let the data compress.
    for (auto& c : data) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
    write_file(tree / "资料" / "tables.bin", data);  // incompressible, so the package is over 4 MiB
  }
  // A fatal assertion inside a helper only returns from that helper; this wrapper ends the test as
  // well, so it does not launch against a half-written site.
  ASSERT_NO_FATAL_FAILURE(pack(tree));

  ProcessOutcome r = launch();
  EXPECT_EQ(r.exit_status, 0) << r.output;
  EXPECT_NE(r.output.find("client running 1.0.70"), std::string::npos) << r.output;
  EXPECT_EQ(installed_version(), "1.0.70");
  std::string access_log = nginx_->access_log();
  // The quote that closes the request and the spaces tie 206 to the status field, so a byte count
  // containing 206 does not match.
  EXPECT_NE(access_log.find("\" 206 "), std::string::npos) << access_log;  // fetched in ranges
}

}  // namespace
