// The self-check of a whole-client release's staged launcher: the real packaged launcher passes, a
// damaged or failing or hanging one refuses the update with its reason.
#include "launcher/passes/staged_self_check.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "launcher/base/errors.h"
#include "launcher/base/install_paths.h"
#include "tests/support/recorded_progress.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_env.h"

namespace brellium {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::TempDir;
using testing::write_file;

TEST(StagedSelfCheck, OnlyALauncherThatProvesItStartsPasses) {
  const std::string real = slurp(fs::path(BRELLIUM_BIN_DIR) / "brellium_launcher");
  struct Case {
    const char* what;
    std::string launcher;  // "" for none
    const char* failure;   // "" when it passes
  } cases[] = {
      {"the packaged launcher", real, ""},
      {"none", "", "whole-client package has no launcher: brellium_launcher"},
      {"truncated", real.substr(0, 4096), "self-check of the new launcher "},
      {"not a program", "just some text\n", "self-check of the new launcher cannot start: "},
      {"a failing self-check", "#!/bin/sh\necho 'brellium_launcher self-check failed: no runtime'\nexit 4\n",
       "self-check of the new launcher failed (status 4): brellium_launcher self-check failed: no runtime"},
      {"status 0 without the line", "#!/bin/sh\necho hello\n",
       "self-check of the new launcher failed (status 0): hello"},
      {"a hanging self-check", "#!/bin/sh\nexec sleep 60\n",
       "self-check of the new launcher did not end within 0 seconds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const fs::path package = tmp.path() / "staging" / "brellium_client";
    write_file(package / "version.json", R"({"version": "1.0.71"})");
    if (!c.launcher.empty()) write_file(package / "brellium_launcher", c.launcher);
    const InstallPaths paths = install_paths_at(tmp.path() / "root");
    fs::create_directories(paths.state_dir);
    testing::TestEnv env;  // the real clock and pauses, with the self-check limit a test sets
    env.real_pauses = true;
    env.limit_values.self_check =
        std::chrono::milliseconds(c.launcher.find("sleep") != std::string::npos ? 300 : 30000);
    testing::RecordedProgress progress;
    const UpdateContext context{.paths = paths, .mode = RunMode::packaged, .progress = progress, .env = env};
    const auto started = std::chrono::steady_clock::now();
    if (*c.failure == '\0') {
      ASSERT_NO_THROW(require_passing_self_check(package, context));
      EXPECT_NE(slurp(paths.log_file)
                    .find("] Self-check of the new launcher passed: brellium_launcher self-check "
                          "passed: Python 3."),
                std::string::npos)
          << slurp(paths.log_file);
      continue;
    }
    try {
      require_passing_self_check(package, context);
      ADD_FAILURE() << "passed";
    } catch (const LauncherError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.failure, 0), 0u) << e.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  }
}

}  // namespace
}  // namespace brellium
