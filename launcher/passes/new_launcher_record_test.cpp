// The record of a whole-client installation's launcher: its first start ends the wait, the
// previous launcher started by hand says the new one has not started, and the kept previous
// launcher is not given up for one that never started.
#include "launcher/passes/new_launcher_record.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "launcher/base/errors.h"
#include "launcher/base/install_paths.h"
#include "launcher/base/json_record.h"
#include "launcher/base/platform.h"
#include "launcher/base/progress_sink.h"
#include "launcher/base/text.h"
#include "launcher/download/sha256_file.h"
#include "launcher/install/install_swap.h"
#include "launcher/passes/staged_self_check.h"
#include "tests/support/recorded_progress.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_env.h"

namespace brellium {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::TempDir;
using testing::write_file;

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class NewLauncherRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(paths_.version_file, R"({"version": "1.0.71"})");
    write_file(launcher_, "new launcher");
    fs::create_directories(paths_.state_dir);
  }

  UpdateContext context() { return {.paths = paths_, .mode = RunMode::packaged, .progress = progress_, .env = env_}; }
  Record record() { return Record::parse(slurp(paths_.whole_client_file)); }
  std::string log_text() { return fs::exists(paths_.log_file) ? slurp(paths_.log_file) : ""; }
  std::string diagnostics_member(const char* name) {
    return member_text(Record::parse(slurp(paths_.diagnostics_file)), name);
  }

  TempDir tmp_;
  InstallPaths paths_ = install_paths_at(tmp_.path() / "root");
  fs::path launcher_ = paths_.root / whole_client_launcher_name();
  fs::path previous_ = paths_.root / previous_launcher_name();
  testing::TestEnv env_;
  testing::RecordedProgress progress_;
};

TEST_F(NewLauncherRecord, OnlyTheNewLaunchersFirstStartEndsTheWait) {
  record_new_launcher(context(), "1.0.71");
  const Record written = record();
  EXPECT_EQ(written["version"], "1.0.71");
  EXPECT_EQ(written["started"], false);
  EXPECT_EQ(written["launcher_size"], 12u);
  EXPECT_EQ(written["launcher_sha256"], sha256_file(launcher_));
  EXPECT_EQ(pending_new_launcher(context()), "1.0.71");

  // The previous launcher started by hand says so at every start, and so does the old launcher
  // started under the root launcher's name whose place the repair gave to the new one; the record
  // keeps waiting, and every diagnostics snapshot shows it.
  write_file(previous_, "previous launcher");
  const fs::path moved_aside = paths_.state_dir / "replacing" / "5_1.0.71" / "old" / whole_client_launcher_name();
  write_file(moved_aside, "old launcher");
  const std::string previous_line =
      "New launcher 1.0.71 has not started since its installation: the previous launcher runs the client";
  for (int start = 0; start < 2; ++start)
    note_launcher_start(context(), previous_, platform::entry_identity(previous_));
  note_launcher_start(context(), moved_aside, platform::entry_identity(moved_aside));
  EXPECT_EQ(count(log_text(), "] " + previous_line + "\n"), 3u) << log_text();
  EXPECT_EQ(diagnostics_member("launcher_start"), previous_line);
  EXPECT_EQ(Record::parse(slurp(paths_.diagnostics_file))["whole_client"]["started"], false);
  EXPECT_EQ(pending_new_launcher(context()), "1.0.71");

  // A program of another name (a copy started from elsewhere) notes nothing.
  const std::string before = log_text();
  write_file(paths_.root / "brellium_launcher_copy", "new launcher");
  note_launcher_start(context(), paths_.root / "brellium_launcher_copy",
                      platform::entry_identity(paths_.root / "brellium_launcher_copy"));
  EXPECT_EQ(log_text(), before);

  // While another launcher holds the update lock (its installation writes this record too), a
  // start notes nothing: a later one does.
  {
    std::optional<platform::FileLock> other = platform::try_lock_file(paths_.state_dir / "update.lock");
    ASSERT_TRUE(other.has_value());
    note_launcher_start(context(), launcher_, platform::entry_identity(launcher_));
    EXPECT_EQ(log_text(), before);
    EXPECT_EQ(pending_new_launcher(context()), "1.0.71");
  }

  // The new launcher's first start ends the wait, durably; later starts note nothing.
  note_launcher_start(context(), launcher_, platform::entry_identity(launcher_));
  EXPECT_NE(log_text().find("] New launcher started: 1.0.71\n"), std::string::npos) << log_text();
  EXPECT_EQ(diagnostics_member("launcher_start"), "New launcher started: 1.0.71");
  EXPECT_EQ(record()["started"], true);
  EXPECT_FALSE(pending_new_launcher(context()));
  const std::string after = log_text();
  note_launcher_start(context(), launcher_, platform::entry_identity(launcher_));
  note_launcher_start(context(), previous_, platform::entry_identity(previous_));
  EXPECT_EQ(log_text(), after);
}

// A record that no longer describes the root's launcher says nothing about this start.
TEST_F(NewLauncherRecord, ARecordOfAnotherLauncherIsRemovedAndAnUnreadableOneIgnored) {
  struct Case {
    const char* what;
    const char* launcher;  // the root's launcher at the start; nullptr: none
    const char* record;    // the record's text; nullptr: the one written for "new launcher"
    const char* logged;
    bool removed;
  } cases[] = {
      {"a backup restored over it", "old", nullptr,
       "Whole-client record removed: the launcher in place is not the one of 1.0.71", true},
      {"the same size, other bytes", "NEW LAUNCHER", nullptr,
       "Whole-client record removed: the launcher in place is not the one of 1.0.71", true},
      {"no launcher", nullptr, nullptr, "Whole-client record removed: the launcher in place is not the one of 1.0.71",
       true},
      {"not JSON", "new launcher", "{", "Whole-client record ignored: ", false},
      {"no started flag", "new launcher", R"({"version": "1.0.71"})",
       "Whole-client record ignored: whole-client record has no version or no started flag", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(launcher_, "new launcher");
    fs::remove(paths_.log_file);
    record_new_launcher(context(), "1.0.71");
    if (c.record) write_file(paths_.whole_client_file, c.record);
    fs::remove(launcher_);
    if (c.launcher) write_file(launcher_, c.launcher);
    note_launcher_start(context(), launcher_, platform::entry_identity(launcher_));
    EXPECT_NE(log_text().find("] " + std::string(c.logged)), std::string::npos) << log_text();
    EXPECT_EQ(log_text().find("New launcher started"), std::string::npos) << log_text();
    EXPECT_EQ(fs::exists(paths_.whole_client_file), !c.removed);
    EXPECT_FALSE(pending_new_launcher(context()));
  }
}

// A launcher that cannot be read (a virus scanner holding it) is not another launcher: the record
// stays, and a later start that can read it notes the first start.
TEST_F(NewLauncherRecord, ALauncherThatCannotBeReadLeavesTheRecordWaiting) {
  record_new_launcher(context(), "1.0.71");
  struct HeldLauncher : ProgressSink {
    std::string reason;
    void show_update_progress(const std::string&) override {}
    void set_update_progress(const std::string&) override {}
    void close_update_progress() override {}
    // The digest services the window after each block it reads: the read fails there.
    void keep_alive() override { throw IoError(reason); }
  } held;
  held.reason = "cannot read " + path_to_utf8(launcher_) + ": held by another process";
  const UpdateContext reading{.paths = paths_, .mode = RunMode::packaged, .progress = held, .env = env_};
  note_launcher_start(reading, launcher_, platform::entry_identity(launcher_));
  EXPECT_FALSE(pending_new_launcher(reading));
  EXPECT_EQ(count(log_text(), "] Whole-client record ignored: " + held.reason + "\n"), 2u) << log_text();
  EXPECT_EQ(log_text().find("Whole-client record removed"), std::string::npos) << log_text();
  EXPECT_EQ(record()["started"], false);

  note_launcher_start(context(), launcher_, platform::entry_identity(launcher_));
  EXPECT_EQ(record()["started"], true);
}

// The repair that completes an interrupted whole-client installation awaits its launcher; one that
// completes a restoration from a whole client's backup put back the old launcher, and awaits none.
TEST_F(NewLauncherRecord, ARepairedRestorationAwaitsNoLauncher) {
  InstallJournal journal;
  journal.version = "1.0.70";
  journal.items = {"brellium_app", "Lib", whole_client_launcher_name(), "version.json"};
  journal.restored_from = "1767480000_1.0.71";
  const UpdateContext repair = context();
  await_repaired_launcher(repair)(journal);
  EXPECT_FALSE(fs::exists(paths_.whole_client_file));
  journal.restored_from.clear();
  await_repaired_launcher(repair)(journal);
  EXPECT_EQ(pending_new_launcher(repair), "1.0.70");
}

// The kept previous launcher is the way back while the new one has never started: a later
// whole-client update does not replace it with the unproven one; once the new one started, it does.
TEST_F(NewLauncherRecord, TheKeptPreviousLauncherStaysWhileTheNewOneHasNeverStarted) {
  write_file(previous_, "previous launcher");
  record_new_launcher(context(), "1.0.71");
  keep_previous_launcher(context());
  EXPECT_EQ(slurp(previous_), "previous launcher");
  EXPECT_NE(log_text().find("] Previous launcher kept as it is: the launcher of 1.0.71 has not started yet\n"),
            std::string::npos)
      << log_text();

  note_launcher_start(context(), launcher_, platform::entry_identity(launcher_));
  keep_previous_launcher(context());
  EXPECT_EQ(slurp(previous_), "new launcher");
}

// An installation completed by the repair awaits its launcher when it swapped the launcher or an
// entry beyond the managed items; on Windows the launcher's name is itself a managed item, so a
// release that replaces only the launcher and the application is told by that name.
TEST(WholeClientSwap, IsToldByTheLauncherOrAnEntryBeyondTheManagedItems) {
  struct Case {
    const char* what;
    std::vector<std::string> items;
    const char* launcher;
    bool whole;
  } cases[] = {
      {"the application's items", {"brellium_app", "run_app.py", "version.json"}, "brellium_launcher", false},
      {"the runtime too", {"brellium_app", "Lib", "python313.dll", "version.json"}, "brellium_launcher", true},
      {"the Linux launcher", {"brellium_app", "brellium_launcher", "version.json"}, "brellium_launcher", true},
      {"the Windows launcher, a managed item",
       {"brellium_app", "brellium_launcher.exe", "version.json"},
       "brellium_launcher.exe",
       true},
      {"the Windows application's items",
       {"brellium_app", "run_app.py", "version.json"},
       "brellium_launcher.exe",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(is_whole_client_swap(c.items, c.launcher), c.whole);
  }
}

}  // namespace
}  // namespace brellium
