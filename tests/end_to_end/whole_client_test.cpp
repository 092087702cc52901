// Whole-client releases end to end: the packaged launcher against nginx serving a site written by
// `brellium_publish pack --whole-client`; the new launcher proves it starts before it replaces
// the old one, the next start runs it and records that it started, and the previous launcher kept
// beside it, started by hand before that, says the new one has not started.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "launcher/base/json_record.h"
#include "tests/support/nginx_site_test.h"

namespace fs = std::filesystem;
using brellium::Record;
using brellium::testing::make_key_pair;
using brellium::testing::NginxSiteTest;
using brellium::testing::ProcessOutcome;
using brellium::testing::slurp;
using brellium::testing::write_file;

namespace {

// The application prints its extra module's version and whether the launcher image it runs in
// (/proc/self/exe, the running program, not the file now at its path) carries the new build's marker.
const char* kRunApp =
    "import brellium_app, brellium_extra\n"
    "print('client running ' + brellium_app.VERSION + ' extra ' + str(brellium_extra.VERSION), flush=True)\n"
    "print('new launcher' if b'WHOLE_CLIENT_MARKER_1071' in open('/proc/self/exe', 'rb').read() else 'old launcher')\n";

class WholeClient : public NginxSiteTest {
 protected:
  void SetUp() override {
    NginxSiteTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    key_ = make_key_pair(tmp_.path() / "keys" / "k1.pub", tmp_.path() / "keys" / "k1.key");
    ASSERT_FALSE(key_.empty());
    launcher_ = slurp(fs::path(BRELLIUM_BIN_DIR) / "brellium_launcher");
  }

  // A client folder of `version` with `launcher` as its launcher and brellium_extra at `extra`.
  void make_client(const fs::path& dir, const std::string& version, const std::string& launcher, int extra,
                   const std::vector<std::string>& self_check_modules = {"brellium_extra"}) {
    brellium::testing::make_client(dir, version, nginx_->base_url());
    Record v = Record::parse(slurp(dir / "version.json"));
    v["update"] = {{"public_key", key_}};
    v["client_entries"] = {"brellium_launcher", "brellium_extra"};
    v["self_check_modules"] = self_check_modules;
    write_file(dir / "version.json", v.dump(2) + "\n");
    write_file(dir / "run_app.py", kRunApp);
    write_file(dir / "brellium_extra" / "__init__.py", "VERSION = " + std::to_string(extra) + "\n");
    write_file(dir / "brellium_launcher", launcher);
    fs::permissions(dir / "brellium_launcher", fs::perms::owner_all);
  }

  void publish(const std::string& launcher, const std::vector<std::string>& self_check_modules = {"brellium_extra"}) {
    const fs::path tree = tmp_.path() / "client-1.0.71";
    fs::remove_all(tree);
    make_client(tree, "1.0.71", launcher, 2, self_check_modules);
    pack(tree, {"--key", (tmp_.path() / "keys" / "k1.key").string(), "--whole-client"});
  }

  Record state_record(const char* name) { return Record::parse(slurp(root_ / ".launcher" / name)); }

  std::string key_;
  std::string launcher_;
};

TEST_F(WholeClient, TheNewLauncherIsInstalledAfterItsSelfCheckAndRunsAtTheNextStart) {
  make_client(root_, "1.0.70", launcher_, 1);
  const std::string marked = launcher_ + "\nWHOLE_CLIENT_MARKER_1071\n";
  publish(marked);

  ProcessOutcome r = launch();
  EXPECT_EQ(r.exit_status, 0) << r.output;
  // The application of that same start runs the new items, in the old launcher.
  EXPECT_NE(r.output.find("client running 1.0.71 extra 2\nold launcher"), std::string::npos) << r.output;
  EXPECT_EQ(installed_version(), "1.0.71");
  EXPECT_NE(log_text().find("Self-check of the new launcher passed: brellium_launcher self-check passed: Python 3."),
            std::string::npos)
      << log_text();
  EXPECT_EQ(slurp(root_ / "brellium_launcher"), marked);
  EXPECT_EQ(slurp(root_ / "brellium_launcher.previous"), launcher_);
  EXPECT_EQ(state_record("whole_client.json")["version"], "1.0.71");
  EXPECT_EQ(state_record("whole_client.json")["started"], false);

  // The previous launcher, started by hand while the new one has not started, runs the client and
  // says so, in the log and in every diagnostics snapshot.
  r = launch("brellium_launcher.previous");
  EXPECT_EQ(r.exit_status, 0) << r.output;
  EXPECT_NE(r.output.find("client running 1.0.71 extra 2\nold launcher"), std::string::npos) << r.output;
  EXPECT_NE(log_text().find("] New launcher 1.0.71 has not started since its installation: the previous launcher runs "
                            "the client\n"),
            std::string::npos)
      << log_text();
  EXPECT_EQ(state_record("diagnostics.json")["whole_client"]["started"], false);
  EXPECT_EQ(log_text().find("New launcher started"), std::string::npos) << log_text();

  r = launch();
  EXPECT_EQ(r.exit_status, 0) << r.output;
  EXPECT_NE(r.output.find("client running 1.0.71 extra 2\nnew launcher"), std::string::npos) << r.output;
  EXPECT_NE(log_text().find("] New launcher started: 1.0.71\n"), std::string::npos) << log_text();
  EXPECT_EQ(state_record("whole_client.json")["started"], true);
  EXPECT_EQ(state_record("diagnostics.json")["whole_client"]["started"], true);
}

// A release whose launcher cannot prove it starts is refused whole: the old client starts as it is.
TEST_F(WholeClient, ADamagedOrFailingLauncherIsRefusedAndTheOldClientStarts) {
  struct Case {
    const char* what;
    std::string launcher;
    std::vector<std::string> modules;
    std::string logged;
  } cases[] = {
      {"truncated",
       launcher_.substr(0, 4096),
       {"brellium_extra"},
       "Preflight update failed: self-check of the new launcher "},
      {"its self-check fails",
       launcher_,
       {"brellium_extra", "module_the_release_forgot"},
       "Preflight update failed: self-check of the new launcher failed (status 4): brellium_launcher self-check "
       "failed: cannot import "
       "module_the_release_forgot"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root_);
    for (const char* dir : {"api", "files"}) fs::remove_all(site_ / dir);
    make_client(root_, "1.0.70", launcher_, 1);
    publish(c.launcher, c.modules);
    ProcessOutcome r = launch();
    EXPECT_EQ(r.exit_status, 0) << r.output;
    EXPECT_NE(r.output.find("client running 1.0.70 extra 1\nold launcher"), std::string::npos) << r.output;
    EXPECT_EQ(installed_version(), "1.0.70");
    EXPECT_EQ(slurp(root_ / "brellium_launcher"), launcher_);
    EXPECT_NE(log_text().find(c.logged), std::string::npos) << log_text();
    EXPECT_FALSE(fs::exists(root_ / ".launcher" / "whole_client.json"));
  }
}

}  // namespace
