#include "launcher/app/launcher_main.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace brellium {
namespace {

// The four switches launcher_main reads. A new switch has to be listed here too, or a value set by
// one test, or by the shell that started the tests, would leak into the next.
const char* const kSwitches[] = {CHECK_ONLY_SWITCH, DISABLE_PREFLIGHT_UPDATE_SWITCH, UPDATE_BEFORE_RUN_SWITCH,
                                 SKIP_POST_RUN_UPDATE_SWITCH};

void clear_switches() {
  for (const char* name : kSwitches) ::unsetenv(name);
}

// The table fills this by position, and three bools stand side by side, so reordering the fields
// would still compile while changing what the cases mean.
struct MainCase {
  const char* name;
  std::map<std::string, std::string> env;
  bool lock = true;
  bool preflight = true;  // what the preflight pass answers
  bool update = false;    // what the update pass answers
  // 7 differs from launcher_main's own statuses 0, 2 and 3, so a 7 in the result can only have
  // come from the application.
  int app_status = 7;
  std::vector<std::string> expected_calls;
  int expected_status;
};

// Stand-ins for launcher_main's steps that record their order in `calls`.
struct Recorder {
  // The callables below capture `this` and append here, so the recorder must outlive them and must
  // not be moved while they are in use.
  std::vector<std::string> calls;
  // The passes, answering `preflight` and `update`; no repair.
  Passes passes(bool preflight = true, bool update = false) {
    // Only the first two members are given. `repair` and `note_start` stay empty, and
    // launcher_main skips empty ones, so the table's expected calls never mention them.
    return {[this, preflight] {
              calls.push_back("preflight");
              return preflight;
            },
            [this, update] {
              calls.push_back("update");
              return update;
            }};
  }
  std::function<int()> app(int status) {
    return [this, status] {
      calls.push_back("app");
      return status;
    };
  }
  std::function<bool()> lock(bool taken = true) {
    return [this, taken] {
      calls.push_back("lock");
      return taken;
    };
  }
  int run(const MainCase& c) { return launcher_main(passes(c.preflight, c.update), app(c.app_status), lock(c.lock)); }
};

class LauncherMainTest : public ::testing::TestWithParam<MainCase> {
 protected:
  // Clearing beforehand as well shields the cases from switches already set in the environment of
  // the test run.
  void SetUp() override { clear_switches(); }
  void TearDown() override { clear_switches(); }
};

TEST_P(LauncherMainTest, RunsTheStepsInOrderAndEndsWithTheRightStatus) {
  const MainCase& c = GetParam();
  for (const auto& [name, value] : c.env) ::setenv(name.c_str(), value.c_str(), 1);
  Recorder r;
  EXPECT_EQ(r.run(c), c.expected_status);
  EXPECT_EQ(r.calls, c.expected_calls);
}

using V = std::vector<std::string>;
const std::string CHECK = CHECK_ONLY_SWITCH, DISABLE = DISABLE_PREFLIGHT_UPDATE_SWITCH,
                  BEFORE = UPDATE_BEFORE_RUN_SWITCH, SKIP = SKIP_POST_RUN_UPDATE_SWITCH;

// One case per line.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, LauncherMainTest,
    ::testing::Values(
        MainCase{"plain_start", {}, true, true, false, 7, V{"lock", "preflight", "app", "update"}, 7},
        MainCase{"app_status_zero_passes_through", {}, true, true, true, 0, V{"lock", "preflight", "app", "update"}, 0},
        MainCase{"app_status_two_passes_through", {}, true, true, false, 2, V{"lock", "preflight", "app", "update"}, 2},
        MainCase{"app_status_three_passes_through", {}, true, true, false, 3, V{"lock", "preflight", "app", "update"}, 3},
        MainCase{"another_launcher_runs", {{CHECK, "1"}}, false, true, false, 7, V{"lock"}, 3},
        MainCase{"preflight_refuses", {}, true, false, false, 7, V{"lock", "preflight"}, 2},
        MainCase{"check_only", {{CHECK, "1"}}, true, false, false, 7, V{"lock", "update"}, 0},
        MainCase{"check_only_after_installing", {{CHECK, "1"}, {DISABLE, "1"}}, true, true, true, 7, V{"lock", "update"}, 0},
        MainCase{"check_only_true_is_inactive", {{CHECK, "true"}}, true, true, false, 7, V{"lock", "preflight", "app", "update"}, 7},
        MainCase{"check_only_yes_is_inactive", {{CHECK, "yes"}}, true, true, false, 7, V{"lock", "preflight", "app", "update"}, 7},
        MainCase{"check_only_01_is_inactive", {{CHECK, "01"}}, true, true, false, 7, V{"lock", "preflight", "app", "update"}, 7},
        MainCase{"check_only_1_with_space_is_inactive", {{CHECK, "1 "}}, true, true, false, 7, V{"lock", "preflight", "app", "update"}, 7},
        MainCase{"preflight_disabled_no_gate", {{DISABLE, "1"}}, true, false, false, 7, V{"lock", "app", "update"}, 7},
        MainCase{"preflight_disabled_true_is_inactive", {{DISABLE, "true"}}, true, false, false, 7, V{"lock", "preflight"}, 2},
        MainCase{"update_before_run_result_ignored", {{DISABLE, "1"}, {BEFORE, "1"}}, true, false, false, 7, V{"lock", "update", "app", "update"}, 7},
        MainCase{"update_before_run_after_install", {{DISABLE, "1"}, {BEFORE, "1"}}, true, false, true, 7, V{"lock", "update", "app", "update"}, 7},
        MainCase{"update_before_run_needs_disable", {{BEFORE, "1"}}, true, true, false, 7, V{"lock", "preflight", "app", "update"}, 7},
        MainCase{"update_before_run_yes_is_inactive", {{DISABLE, "1"}, {BEFORE, "yes"}}, true, true, false, 7, V{"lock", "app", "update"}, 7},
        MainCase{"skip_post_run", {{SKIP, "1"}}, true, true, false, 7, V{"lock", "preflight", "app"}, 7},
        MainCase{"skip_post_run_01_is_inactive", {{SKIP, "01"}}, true, true, false, 7, V{"lock", "preflight", "app", "update"}, 7},
        MainCase{"everything_disabled", {{DISABLE, "1"}, {SKIP, "1"}}, true, false, false, 5, V{"lock", "app"}, 5}),
    [](const ::testing::TestParamInfo<MainCase>& info) { return std::string(info.param.name); });
// clang-format on

// The repair of an interrupted installation runs before anything else and again just before the
// application: a root left half replaced is never started. The start is noted once the root is
// whole, before any update pass.
TEST_F(LauncherMainTest, ARootLeftHalfReplacedIsNeverStarted) {
  // This test shares the parameterised fixture but is a plain TEST_F, so GetParam() has no value
  // here; the cases come from a local table instead.
  struct Case {
    const char* name;
    bool check_only;
    std::vector<bool> repairs;  // what each repair answers, in turn
    V expected_calls;
    int expected_status;
  };
  const std::vector<Case> cases = {
      {"whole", false, {true, true}, V{"lock", "repair", "note", "preflight", "repair", "app", "update"}, 7},
      {"half replaced at the start", false, {false}, V{"lock", "repair"}, 2},
      {"replaced by another launcher meanwhile",
       false,
       {true, false},
       V{"lock", "repair", "note", "preflight", "repair"},
       2},
      {"check-only still checks", true, {false}, V{"lock", "repair", "update"}, 0},
      {"check-only on a whole root", true, {true}, V{"lock", "repair", "note", "update"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp runs once for the whole test, not once per case, so a check-only switch set by one
    // case would otherwise still be on in the next.
    clear_switches();
    if (c.check_only) ::setenv(CHECK_ONLY_SWITCH, "1", 1);
    Recorder r;
    std::size_t repairs = 0;
    Passes passes = r.passes();
    passes.repair = [&] {
      r.calls.push_back("repair");
      // Past the end of the list the answer is true, so an unexpected extra repair shows up as a
      // surplus "repair" in the calls instead of an out-of-range read. With {true, false} the
      // first call lets the start go on to the preflight and the second ends it with 2 before
      // "app".
      return repairs < c.repairs.size() ? c.repairs[repairs++] : true;
    };
    passes.note_start = [&] { r.calls.push_back("note"); };
    const int status = launcher_main(passes, r.app(7), r.lock());
    EXPECT_EQ(status, c.expected_status);
    EXPECT_EQ(r.calls, c.expected_calls);
  }
}

class LauncherMainSwitchTiming : public ::testing::Test {
 protected:
  void SetUp() override { clear_switches(); }
  void TearDown() override { clear_switches(); }
};

TEST_F(LauncherMainSwitchTiming, EachSwitchIsReadWhenItsStepIsReached) {
  // Set by the earlier steps themselves: each one still takes effect.
  Recorder r;
  const Passes passes = r.passes();
  // Takes the lock without recording it, so "update" alone is expected. Had the switch been read
  // before the lock was taken, the preflight and the application would have run and the status
  // would be 9.
  auto lock_that_sets_check_only = [&] {
    ::setenv(CHECK_ONLY_SWITCH, "1", 1);
    return true;
  };
  EXPECT_EQ(launcher_main(passes, r.app(9), lock_that_sets_check_only), 0);
  EXPECT_EQ(r.calls, (V{"update"}));
  // Check-only mode left on would end the second run before its application step.
  clear_switches();

  r.calls.clear();
  auto app_that_skips_post_run = [&] {
    r.calls.push_back("app");
    ::setenv(SKIP_POST_RUN_UPDATE_SWITCH, "1", 1);
    return 4;
  };
  // Status 4 shows the application's result survives, and the missing "update" shows the skip
  // switch is read after the application returns.
  EXPECT_EQ(launcher_main(passes, app_that_skips_post_run, [] { return true; }), 4);
  EXPECT_EQ(r.calls, (V{"preflight", "app"}));
}

TEST_F(LauncherMainSwitchTiming, FailureEscapingTheApplicationSkipsThePostRunPass) {
  int updates = 0;
  Passes passes{[] { return true; },
                [&] {
                  ++updates;
                  return false;
                }};
  // The return type must be spelled out: a lambda that only throws is deduced as void, which does
  // not convert to std::function<int()>.
  auto crashing_app = []() -> int { throw std::runtime_error("application crashed"); };
  EXPECT_THROW(launcher_main(passes, crashing_app, [] { return true; }), std::runtime_error);
  // The preflight is enabled and does not touch the counter, so the post-run pass is the only step
  // that could have raised it.
  EXPECT_EQ(updates, 0);
}

}  // namespace
}  // namespace brellium
