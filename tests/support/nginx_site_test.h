// The set-up the end-to-end tests against nginx share: an update site served by nginx and an
// install root for the packaged launcher, both below the test's temporary directory.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/nginx_site.h"
#include "tests/support/run_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/update_site.h"

namespace brellium::testing {

// Skipped where nginx is not installed. The install root `root_` is not made yet.
class NginxSiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NginxSite::available()) GTEST_SKIP() << "nginx is not installed";
    site_ = tmp_.path() / "site";
    nginx_.emplace(site_, tmp_.path() / "nginx");
    ASSERT_TRUE(nginx_->up()) << nginx_->error_log();
    root_ = tmp_.path() / "BrelliumCalc";
  }

  // The launcher `program` of the install root, with the preflight pass only.
  ProcessOutcome launch(const std::string& program = "brellium_launcher") {
    return run_process({(root_ / program).string()},
                       launcher_options({{"BRELLIUM_LAUNCHER_SKIP_POST_RUN_UPDATE", "1"}}, tmp_.path()));
  }

  // Packs the client `tree` onto the site with `brellium_publish pack`, `extra` arguments after.
  void pack(const std::filesystem::path& tree, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"pack", tree.string(), "--site", site_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    ProcessOutcome r = run_publisher(args);
    ASSERT_EQ(r.exit_status, 0) << r.output;
  }

  // The site's version response (channel "stable").
  std::filesystem::path response() const { return site_ / "api" / "app" / "version"; }
  std::string installed_version() const { return testing::installed_version(root_); }
  // The install root's launcher log.
  std::string log_text() const { return slurp(root_ / ".launcher" / "launcher.log"); }

  TempDir tmp_;
  std::optional<NginxSite> nginx_;
  std::filesystem::path site_;
  std::filesystem::path root_;
};

}  // namespace brellium::testing
