#include "launcher/install/install_package.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "launcher/base/errors.h"
#include "launcher/base/platform.h"
#include "launcher/install/copy_path.h"
#include "launcher/install/install_journal.h"
#include "launcher/install/install_record.h"
#include "launcher/install/test_archives.h"
#include "tests/support/immutable_file.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_env.h"

namespace brellium {
namespace {

namespace fs = std::filesystem;
using testing::list_tree;
using testing::slurp;
using testing::TempDir;
using testing::write_file;

fs::path u8path(const char* text) { return fs::path(reinterpret_cast<const char8_t*>(text)); }

// An install root holding an installed client 1.0 plus a user file and an obsolete item, and an
// unpacked package 1.1 that has no "资料" and a different "validation".
class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.hook = nullptr;
    env_.unix_now = 1700000000;  // the installation's clock
    paths_ = install_paths_at(root());
    write_file(root() / "brellium_app" / "old.py", "old module");
    write_file(root() / "brellium_app" / "common.py", "old common");
    write_file(root() / u8path("资料") / "table.csv", "installed data");
    write_file(root() / "validation" / "old_case.json", "old case");
    write_file(root() / "run_app.py", "old run_app");
    write_file(root() / "version.json", R"({"version": "1.0"})");
    write_file(root() / "user_notes.txt", "mine");
    write_file(root() / "launcher_debug.log", "old debug log");

    write_file(package() / "brellium_app" / "new.py", "new module");
    write_file(package() / "brellium_app" / "common.py", "new common");
    write_file(package() / "validation" / "new_case.json", "new case");
    write_file(package() / "run_app.py", "new run_app");
    write_file(package() / "version.json", R"({"version": "1.1"})");
    write_file(package() / "extra_not_managed.txt", "never installed");
  }
  // The installation's context: this root, development mode, the test's Env.
  UpdateContext context() { return {paths_, RunMode::development, no_progress(), env_}; }
  void use_file_hook(testing::TestEnv::Hook hook) { env_.hook = std::move(hook); }
  void kill_installation_at(int kill_at);

  fs::path root() const { return tmp_.path() / "root"; }
  // The unpacked package: outside the install root (kept: its items are copied), or with
  // `unpacked_in_staging_` in the root's staging directory (its items are moved).
  fs::path package() const {
    return unpacked_in_staging_ ? root() / ".launcher" / "staging" / "client" : tmp_.path() / "staging" / "client";
  }
  bool unpacked_in_staging_ = false;
  std::vector<fs::path> backups() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root() / ".launcher" / "backups", ec)) out.push_back(e.path());
    return out;
  }
  void expect_old_client() const {
    EXPECT_EQ(list_tree(root() / "brellium_app"), (std::vector<std::string>{"common.py", "old.py"}));
    EXPECT_EQ(slurp(root() / "brellium_app" / "common.py"), "old common");
    EXPECT_EQ(list_tree(root() / "validation"), (std::vector<std::string>{"old_case.json"}));
    EXPECT_EQ(slurp(root() / "run_app.py"), "old run_app");
    EXPECT_EQ(slurp(root() / "version.json"), R"({"version": "1.0"})");
  }

  TempDir tmp_;
  InstallPaths paths_;
  // The test's look at each file operation and a clock that reads 1700000000.
  testing::TestEnv env_;
};

TEST_F(Install, ReplacesManagedItemsWholeAndLeavesTheRest) {
  install_package(package(), "1.1", context());

  EXPECT_EQ(list_tree(root() / "brellium_app"), (std::vector<std::string>{"common.py", "new.py"}));
  EXPECT_EQ(list_tree(root() / "validation"), (std::vector<std::string>{"new_case.json"}));
  EXPECT_EQ(slurp(root() / "run_app.py"), "new run_app");
  EXPECT_EQ(slurp(root() / "version.json"), R"({"version": "1.1"})");
  EXPECT_EQ(slurp(root() / u8path("资料") / "table.csv"), "installed data");
  EXPECT_EQ(slurp(root() / "user_notes.txt"), "mine");
  EXPECT_FALSE(fs::exists(root() / "extra_not_managed.txt"));
  EXPECT_FALSE(fs::exists(root() / "launcher_debug.log"));
  EXPECT_NE(slurp(root() / ".launcher" / "launcher.log").find("] Removed obsolete startup item: launcher_debug.log\n"),
            std::string::npos);

  // The backup holds the previous managed items under their own names, nothing else.
  auto dirs = backups();
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_EQ(testing::utf8_of(dirs[0].filename()), "1700000000_1.1");  // "<unix seconds>_<version>"
  EXPECT_EQ(
      list_tree(dirs[0]),
      (std::vector<std::string>{"brellium_app/", "brellium_app/common.py", "brellium_app/old.py", "run_app.py",
                                "validation/", "validation/old_case.json", "version.json", "资料/", "资料/table.csv"}));
  EXPECT_EQ(slurp(dirs[0] / "run_app.py"), "old run_app");
  // Nothing of the installation's work stays, not even its empty parent.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root() / ".launcher" / "replacing")));
}

// Every step of the replacement refused once, as an entry that cannot be moved or deleted refuses
// (on Windows a file held open without delete sharing; a full disk for the copies). The failure
// leaves every previous item whole: the rollback only renames, it never deletes what refused
// deletion. The backup of a rolled-back installation is removed (the root holds the same files
// again); nothing of the installation's work stays behind.
TEST_F(Install, ARefusedStepLeavesThePreviousClientWhole) {
  struct Case {
    const char* label;
    FileOperation operation;
    const char* first;   // the path's name (file name of the operation's first path), "" = any
    const char* second;  // file name of the second path (rename, copy target), "" = any
    bool from_root;      // the first path lies directly in the install root
  };
  const Case cases[] = {
      {"copying the new brellium_app next to the root", FileOperation::copy, "brellium_app", "brellium_app", false},
      {"moving the previous brellium_app aside", FileOperation::rename, "brellium_app", "brellium_app", true},
      {"moving the previous validation aside", FileOperation::rename, "validation", "validation", true},
      {"moving the new run_app.py into place", FileOperation::rename, "run_app.py", "run_app.py", false},
      {"keeping a copy of version.json", FileOperation::copy, "version.json", "version.json.copy", true},
      {"renaming the new version.json over the previous one", FileOperation::rename, "version.json", "version.json",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(root());
    SetUp();
    int refused = 0;
    use_file_hook([&](FileOperation operation, const fs::path& first, const fs::path& second) {
      const bool in_root = first.parent_path() == root();
      const bool is_backup = second.string().find("backups") != std::string::npos;
      if (operation == c.operation && first.filename() == c.first && in_root == c.from_root && !is_backup &&
          (*c.second == 0 || second.filename() == c.second) && refused == 0) {
        ++refused;
        throw IoError(std::string("refused: ") + c.label);
      }
    });
    try {
      install_package(package(), "1.1", context());
      ADD_FAILURE() << "no failure";
    } catch (const IoError& e) {
      EXPECT_EQ(e.what(), std::string("refused: ") + c.label);
    }
    EXPECT_EQ(refused, 1);
    expect_old_client();
    EXPECT_EQ(slurp(root() / u8path("资料") / "table.csv"), "installed data");
    EXPECT_EQ(slurp(root() / "user_notes.txt"), "mine");
    EXPECT_EQ(slurp(root() / "launcher_debug.log"), "old debug log");
    EXPECT_TRUE(backups().empty());
    EXPECT_EQ(list_tree(root() / ".launcher" / "replacing"), std::vector<std::string>{});
    use_file_hook(nullptr);
  }
}

// An obsolete start-up item that cannot be moved (an open debug log) is logged and stays: the
// client's own items matter, a stale debug log does not.
TEST_F(Install, AnObsoleteItemThatCannotBeRemovedStays) {
  use_file_hook([&](FileOperation operation, const fs::path& first, const fs::path&) {
    if (operation == FileOperation::rename && first == root() / "launcher_debug.log")
      throw IoError("cannot move launcher_debug.log: in use");
  });
  install_package(package(), "1.1", context());
  EXPECT_EQ(slurp(root() / "run_app.py"), "new run_app");
  EXPECT_EQ(slurp(root() / "version.json"), R"({"version": "1.1"})");
  EXPECT_EQ(slurp(root() / "launcher_debug.log"), "old debug log");
  EXPECT_EQ(backups().size(), 1u);
  EXPECT_NE(slurp(root() / ".launcher" / "launcher.log")
                .find("] Obsolete startup item kept: launcher_debug.log: cannot move launcher_debug.log: in use\n"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(root() / ".launcher" / "install_journal.json"));
}

// Deletions that fail only leave the previous items, already out of the install root, behind
// below the state directory: the installation succeeds, the next one clears them when it can.
TEST_F(Install, AnUndeletableEntryDoesNotStopTheInstallation) {
  int refused = 0;
  use_file_hook([&](FileOperation operation, const fs::path& first, const fs::path&) {
    if (operation == FileOperation::remove) ++refused;
    if (operation == FileOperation::remove)
      throw IoError("cannot remove " + first.string() + ": Operation not permitted");
  });
  // The leftovers of an earlier installation cannot be removed either.
  write_file(root() / ".launcher" / "replacing" / "1_1.0" / "old" / "brellium_app" / "stuck.py", "stuck");
  install_package(package(), "1.1", context());
  EXPECT_EQ(slurp(root() / "run_app.py"), "new run_app");
  EXPECT_EQ(slurp(root() / "version.json"), R"({"version": "1.1"})");
  EXPECT_EQ(list_tree(root() / "brellium_app"), (std::vector<std::string>{"common.py", "new.py"}));
  EXPECT_FALSE(fs::exists(root() / "launcher_debug.log"));
  EXPECT_EQ(backups().size(), 1u);
  EXPECT_GE(refused, 1);
  EXPECT_NE(slurp(root() / ".launcher" / "launcher.log").find("Install leftovers kept: "), std::string::npos);

  // Without the refusal the next installation clears everything that was left.
  use_file_hook(nullptr);
  install_package(package(), "1.1", context());
  EXPECT_EQ(list_tree(root() / ".launcher" / "replacing"), std::vector<std::string>{});
}

// A kill between moving a previous item aside and moving the new one in leaves that item's place
// empty; the next installation puts the previous item back before anything else.
TEST_F(Install, AnItemLeftAsideByAKilledInstallationGoesBack) {
  fs::create_directories(root() / ".launcher" / "replacing" / "5_1.1" / "old");
  fs::rename(root() / "brellium_app", root() / ".launcher" / "replacing" / "5_1.1" / "old" / "brellium_app");
  use_file_hook([&](FileOperation operation, const fs::path& first, const fs::path&) {
    if (operation == FileOperation::rename && first == root() / "run_app.py") throw IoError("refused");
  });
  EXPECT_THROW(install_package(package(), "1.1", context()), IoError);
  expect_old_client();
  EXPECT_NE(slurp(root() / ".launcher" / "launcher.log")
                .find("Restored brellium_app left aside by an interrupted installation"),
            std::string::npos);
}

// A launcher killed (SIGKILL, in a child process) at each rename of an installation, or of the
// undo after a persistent failure at version.json: the next start's recovery ends with the
// previous client or the new one whole, never a mix, and leaves no journal or work directory.
TEST_F(Install, AKillAtEveryRenameIsCompletedOrUndoneByTheNextStart) {
  struct Sweep {
    const char* label;
    bool refuse_version_file;  // the new version.json cannot be moved into place, also at recovery
    bool unpacked_in_staging;  // the package's items move out of the staging directory
  };
  for (const Sweep& sweep :
       {Sweep{"installation", false, false}, Sweep{"undo after a failure at version.json", true, false},
        Sweep{"installation moving the items out of the staging directory", false, true},
        Sweep{"the same with the undo", true, true}}) {
    unpacked_in_staging_ = sweep.unpacked_in_staging;
    // A refusal that persists, and a kill at rename number `kill_at` (0: never).
    auto hook_for = [&](int kill_at, int* renames) {
      return [=, this](FileOperation operation, const fs::path& first, const fs::path& second) {
        if (operation != FileOperation::rename) return;
        if (sweep.refuse_version_file && first.filename() == "version.json" && second == root() / "version.json" &&
            first.parent_path().filename() == "new") {
          throw IoError("version.json refused");
        }
        if (++*renames == kill_at) ::kill(::getpid(), SIGKILL);
      };
    };
    // The renames of one whole run, counted.
    fs::remove_all(root());
    SetUp();
    int total = 0;
    use_file_hook(hook_for(0, &total));
    if (sweep.refuse_version_file) {
      EXPECT_THROW(install_package(package(), "1.1", context()), IoError);
    } else {
      install_package(package(), "1.1", context());
    }
    ASSERT_GE(total, 8) << sweep.label;
    int old_client = 0, new_client = 0;
    for (int kill_at = 1; kill_at <= total; ++kill_at) {
      SCOPED_TRACE(std::string(sweep.label) + ", killed at rename " + std::to_string(kill_at) + " of " +
                   std::to_string(total));
      fs::remove_all(root());
      SetUp();
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        int renames = 0;
        use_file_hook(hook_for(kill_at, &renames));
        try {
          install_package(package(), "1.1", context());
        } catch (...) {
        }
        ::_exit(0);  // not killed: the sweep went past the last rename
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFSIGNALED(status)) << "the child was not killed";
      // The next start: the persistent refusal is still there.
      int renames = 0;
      use_file_hook(hook_for(0, &renames));
      const bool had_journal = fs::exists(root() / ".launcher" / "install_journal.json");
      const JournalRepair recovery = repair_from_install_journal(context());
      EXPECT_EQ(recovery != JournalRepair::nothing, had_journal);
      const std::string version = slurp(root() / "version.json");
      if (version == R"({"version": "1.0"})") {
        ++old_client;
        expect_old_client();
        EXPECT_EQ(slurp(root() / "launcher_debug.log"), "old debug log");
        EXPECT_TRUE(sweep.refuse_version_file || !had_journal || recovery == JournalRepair::undone);
      } else {
        ++new_client;
        EXPECT_EQ(version, R"({"version": "1.1"})");
        EXPECT_EQ(list_tree(root() / "brellium_app"), (std::vector<std::string>{"common.py", "new.py"}));
        EXPECT_EQ(list_tree(root() / "validation"), (std::vector<std::string>{"new_case.json"}));
        EXPECT_EQ(slurp(root() / "run_app.py"), "new run_app");
        EXPECT_FALSE(fs::exists(root() / "launcher_debug.log"));
      }
      EXPECT_EQ(slurp(root() / u8path("资料") / "table.csv"), "installed data");
      EXPECT_EQ(slurp(root() / "user_notes.txt"), "mine");
      EXPECT_FALSE(fs::exists(root() / ".launcher" / "install_journal.json"));
      if (had_journal) EXPECT_EQ(list_tree(root() / ".launcher" / "replacing"), std::vector<std::string>{});
    }
    std::printf("[install] killed at each of %d renames (%s): next start old client %d, new client %d\n", total,
                sweep.label, old_client, new_client);
    if (sweep.refuse_version_file) EXPECT_EQ(new_client, 0);
  }
}

// From the staging directory (unpacked for this installation), the package's items are moved
// into place, never copied: each byte is written once, by the unpacking. The backup still holds
// exactly the previous items.
TEST_F(Install, ItemsUnpackedInTheStagingDirectoryAreMovedNotCopied) {
  fs::remove_all(root());
  unpacked_in_staging_ = true;
  SetUp();
  std::vector<std::string> copied;
  use_file_hook([&](FileOperation operation, const fs::path& first, const fs::path&) {
    if (operation == FileOperation::copy) copied.push_back(first.lexically_relative(root()).generic_string());
  });
  install_package(package(), "1.1", context());
  EXPECT_EQ(list_tree(root() / "brellium_app"), (std::vector<std::string>{"common.py", "new.py"}));
  EXPECT_EQ(slurp(root() / "run_app.py"), "new run_app");
  EXPECT_EQ(slurp(root() / "version.json"), R"({"version": "1.1"})");
  // Copied: the previous items into the backup and the previous version.json kept aside; nothing
  // of the package.
  EXPECT_EQ(copied, (std::vector<std::string>{"brellium_app", "资料", "validation", "run_app.py", "version.json",
                                              "version.json"}));
  EXPECT_EQ(list_tree(package()), std::vector<std::string>{"extra_not_managed.txt"});
  ASSERT_EQ(backups().size(), 1u);
  EXPECT_EQ(
      list_tree(backups()[0]),
      (std::vector<std::string>{"brellium_app/", "brellium_app/common.py", "brellium_app/old.py", "run_app.py",
                                "validation/", "validation/old_case.json", "version.json", "资料/", "资料/table.csv"}));
}

// The backup holds exactly the previous items: each file of an item the package replaces is the
// previous one's own bytes (a hard link: nothing written again), kept once the swap has removed it
// from the install root; an item that stays in the root is copied.
TEST_F(Install, TheBackupHoldsExactlyThePreviousItemsWithoutWritingThemAgain) {
  const auto inode = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_ino;
  };
  const std::vector<std::string> previous_files = {"brellium_app/common.py",   "brellium_app/old.py", "run_app.py",
                                                   "validation/old_case.json", "version.json",        "资料/table.csv"};
  std::vector<ino_t> before;
  std::vector<std::string> contents;
  for (const std::string& file : previous_files) {
    before.push_back(inode(root() / u8path(file.c_str())));
    contents.push_back(slurp(root() / u8path(file.c_str())));
  }
  install_package(package(), "1.1", context());
  ASSERT_EQ(backups().size(), 1u);
  const fs::path backup = backups()[0];
  EXPECT_EQ(
      list_tree(backup),
      (std::vector<std::string>{"brellium_app/", "brellium_app/common.py", "brellium_app/old.py", "run_app.py",
                                "validation/", "validation/old_case.json", "version.json", "资料/", "资料/table.csv"}));
  for (std::size_t i = 0; i < previous_files.size(); ++i) {
    SCOPED_TRACE(previous_files[i]);
    const fs::path kept = backup / u8path(previous_files[i].c_str());
    EXPECT_EQ(slurp(kept), contents[i]);
    EXPECT_EQ(fs::hard_link_count(kept), 1u);
    if (previous_files[i].starts_with("资料")) {
      // Not in the package, so it stays in use in the root: the backup has its own copy.
      EXPECT_NE(inode(kept), before[i]);
      EXPECT_EQ(inode(root() / u8path(previous_files[i].c_str())), before[i]);
    } else {
      EXPECT_EQ(inode(kept), before[i]);  // the install root's name for it is gone
    }
  }
  EXPECT_EQ(slurp(root() / "brellium_app" / "common.py"), "new common");
}

// The installation killed (SIGKILL, in a child process) at rename `kill_at` of its swap.
void Install::kill_installation_at(int kill_at) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int renames = 0;
    use_file_hook([&](FileOperation operation, const fs::path&, const fs::path&) {
      if (operation == FileOperation::rename && ++renames == kill_at) ::kill(::getpid(), SIGKILL);
    });
    try {
      install_package(package(), "1.1", context());
    } catch (...) {
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child was not killed";
}

// What the next start finds after a kill, damaged further by bad luck or by hand: the completion
// checks what it completes, and what it cannot complete is undone, from the installation's own
// backup where the work directory lost the previous items. Killed at the fourth rename, the journal
// is written, brellium_app swapped and validation still in its place.
TEST_F(Install, TheRepairCompletesOnlyWhatTheWorkDirectoryShowsAndRestoresTheRestFromItsBackup) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& work)> damage;
    JournalRepair recovery;
  };
  const std::vector<Case> cases = {
      {"nothing further", [](const fs::path&) {}, JournalRepair::completed},
      // Once taken for "already in place": version.json then said 1.1 over the old validation.
      {"a copy missing from the work directory",
       [](const fs::path& work) { fs::remove_all(work / "new" / "validation"); }, JournalRepair::undone},
      // Once "Completed …" over a mixed root; the previous brellium_app is gone with it.
      {"the work directory deleted", [](const fs::path& work) { fs::remove_all(work); }, JournalRepair::undone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root());
    SetUp();
    kill_installation_at(4);
    const fs::path work = root() / ".launcher" / "replacing" / "1700000000_1.1";
    ASSERT_TRUE(fs::exists(work / "new" / "validation"));
    ASSERT_TRUE(fs::exists(work / "old" / "brellium_app"));
    c.damage(work);
    use_file_hook(nullptr);
    EXPECT_EQ(repair_from_install_journal(context()), c.recovery);
    const std::string log = slurp(root() / ".launcher" / "launcher.log");
    if (c.recovery == JournalRepair::completed) {
      EXPECT_EQ(slurp(root() / "version.json"), R"({"version": "1.1"})");
      EXPECT_EQ(list_tree(root() / "validation"), (std::vector<std::string>{"new_case.json"}));
    } else {
      expect_old_client();
      EXPECT_EQ(log.find("Completed the interrupted installation"), std::string::npos) << log;
      EXPECT_NE(log.find("Undid the interrupted installation of 1.1"), std::string::npos) << log;
      EXPECT_TRUE(backups().empty());  // the installation's own backup, no longer needed
    }
    EXPECT_FALSE(fs::exists(root() / ".launcher" / "install_journal.json"));
    EXPECT_FALSE(fs::exists(work));
    EXPECT_EQ(slurp(root() / "user_notes.txt"), "mine");
  }
}

// Journals the launcher did not write: links at the work directories would move files in from
// outside the root and remove a folder there; a journal naming a real earlier backup would have the
// undo delete it. Each is ignored (or its undo keeps the backup); nothing outside changes.
TEST_F(Install, APlantedJournalNeverReachesOutsideTheStateDirectoryNorRemovesAnEarlierBackup) {
  const fs::path outside = tmp_.path() / "outside";
  const fs::path state = root() / ".launcher";
  auto plant_journal = [&](const char* phase, const char* items = R"(["brellium_app", "run_app.py", "version.json"])") {
    write_file(state / "install_journal.json",
               std::string(R"({"version": "6.6", "work": "9_6.6", "backup": "100_1.0",)") + R"( "items": )" + items +
                   R"(, "phase": ")" + phase + R"("})");
  };
  // The user's folder, shaped as a work directory.
  auto user_folder = [&](const fs::path& dir) {
    write_file(dir / "new" / "run_app.py", "the user's script");
    write_file(dir / "new" / "brellium_app" / "thesis.txt", "the user's thesis");
    write_file(dir / "old" / "notes.txt", "the user's notes");
  };
  struct Case {
    const char* name;
    std::function<void()> plant;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"a link at replacing",
       [&] {
         user_folder(outside / "9_6.6");
         fs::create_directories(state);
         fs::create_directory_symlink(outside, state / "replacing");
         plant_journal("install");
       },
       "Install journal ignored: install journal names a work directory that is a link or outside the state "
       "directory"},
      {"a link at the work directory",
       [&] {
         user_folder(outside / "folder");
         fs::create_directories(state / "replacing");
         fs::create_directory_symlink(outside / "folder", state / "replacing" / "9_6.6");
         plant_journal("install");
       },
       "Install journal ignored: install journal names a work directory that is a link or outside the state "
       "directory"},
      {"an earlier backup named by a rollback", [&] { plant_journal("rollback"); },
       "Install journal ignored: install journal names a work directory that is not there and a backup it did not "
       "make"},
      {"an earlier backup named by a rollback with a work directory",
       [&] {
         // Nothing of it to undo: brellium_app, absent from that backup, counts as added.
         fs::create_directories(state / "replacing" / "9_6.6" / "new");
         plant_journal("rollback", R"(["brellium_app"])");
       },
       "Backup kept: 100_1.0 was not made by the interrupted installation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root());
    fs::remove_all(outside);
    SetUp();
    write_file(state / "backups" / "100_1.0" / "run_app.py", "an earlier backup");
    c.plant();
    const auto outside_before = fs::exists(outside) ? list_tree(outside) : std::vector<std::string>{};
    try {
      repair_from_install_journal(context());
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
    expect_old_client();
    EXPECT_EQ(slurp(state / "backups" / "100_1.0" / "run_app.py"), "an earlier backup");
    if (fs::exists(outside)) {
      EXPECT_EQ(list_tree(outside), outside_before);
      for (const auto& f : list_tree(outside)) {
        if (f.back() != '/') EXPECT_NE(slurp(outside / f).find("the user's"), std::string::npos) << f;
      }
    }
    EXPECT_FALSE(fs::exists(state / "install_journal.json"));
    const std::string log = slurp(state / "launcher.log");
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
  }
}

// A restoration from a backup names that backup in the record of the restored client, and in the
// journal, before the journal goes: a kill from the swap on (the repair completes it and writes no
// record) never leaves a record that would repair a later loss from another backup.
TEST_F(Install, ARestorationsRecordNamesItsBackupBeforeTheJournalGoes) {
  std::optional<InstallRecord> record;
  std::optional<InstallJournal> journal;
  install_package(
      package(), "1.1", context(), "", std::nullopt,
      [&] {
        record = read_install_record(paths_);
        journal = read_install_journal(paths_);
      },
      {}, "1699990000_1.1");
  ASSERT_TRUE(record && journal);
  EXPECT_EQ(record->restored_from, "1699990000_1.1");
  EXPECT_EQ(journal->restored_from, "1699990000_1.1");
  EXPECT_EQ(read_install_record(paths_)->restored_from, "1699990000_1.1");
}

// The backup a restored client's record names is one directory below the backup directory: a
// planted record naming anything else is no record (the repair then has nothing to act on).
TEST(InstallRecordTest, TheBackupARecordNamesIsOneNameOrTheRecordIsIgnored) {
  TempDir tmp;
  const InstallPaths paths = install_paths_at(tmp.path() / "root");
  struct Case {
    const char* restored_from;  // JSON
    bool read;
  } cases[] = {{R"("1767480000_1.0.68-2")", true},
               {R"("../../elsewhere")", false},
               {R"("a/b")", false},
               {R"("..")", false},
               {R"("")", false},
               {"5", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.restored_from);
    write_file(install_record_path(paths), std::string(R"({"version": "1.0.68", "package_sha256": "", "files": [],)") +
                                               R"( "restored_from": )" + c.restored_from + "}");
    const std::optional<InstallRecord> record = read_install_record(paths);
    EXPECT_EQ(record.has_value(), c.read);
    if (record) EXPECT_EQ(record->restored_from, "1767480000_1.0.68-2");
  }
  EXPECT_NE(slurp(paths.log_file).find("Install record ignored: install record names a backup it cannot describe"),
            std::string::npos);
}

// A version.json that cannot be moved (immutable, as chattr +i makes it; on Windows a read-only or
// locked file) fails every installation at its last rename. The undo leaves it alone (the new one
// never replaced it) and puts the rest back: the root holds the old client whole and nothing stays
// for the next start to repair. Once the undo tried to move it back too, failed, and every later
// start refused the app.
TEST_F(Install, AVersionFileThatCannotBeMovedLeavesTheOldClientWholeAndNoJournal) {
  const testing::ImmutableFile immutable(root() / "version.json");
  if (!immutable.made()) GTEST_SKIP() << testing::ImmutableFile::kUnavailable;
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE("installation " + std::to_string(start));
    try {
      install_package(package(), "1.1", context());
      ADD_FAILURE() << "installed over an immutable version.json";
    } catch (const IoError& e) {
      EXPECT_NE(std::string(e.what()).find("version.json"), std::string::npos) << e.what();
    }
    expect_old_client();
    EXPECT_FALSE(has_install_journal(paths_));
    EXPECT_EQ(list_tree(root() / ".launcher" / "replacing"), std::vector<std::string>{});
    EXPECT_TRUE(backups().empty());
  }
}

TEST_F(Install, FailingRestorationPropagatesItsOwnFailureAndKeepsTheBackup) {
  use_file_hook([&](FileOperation operation, const fs::path& first, const fs::path& second) {
    if (operation != FileOperation::rename) return;
    if (first.filename() == "version.json" && first.parent_path().filename() == "new") throw IoError("replace failed");
    if (second == root() / "run_app.py" && first.parent_path().filename() == "old") throw IoError("restore failed");
  });
  try {
    install_package(package(), "1.1", context());
    ADD_FAILURE() << "no failure";
  } catch (const IoError& e) {
    EXPECT_STREQ(e.what(), "restore failed");
  }
  // The rollback went on with the other items; the backup stays, being the one whole copy.
  EXPECT_EQ(list_tree(root() / "brellium_app"), (std::vector<std::string>{"common.py", "old.py"}));
  EXPECT_EQ(slurp(root() / "version.json"), R"({"version": "1.0"})");
  ASSERT_EQ(backups().size(), 1u);
  EXPECT_EQ(slurp(backups()[0] / "run_app.py"), "old run_app");
}

TEST_F(Install, FailureWhileBackingUpChangesNothing) {
  use_file_hook([&](FileOperation operation, const fs::path& first, const fs::path&) {
    if (operation == FileOperation::copy && first == root() / "validation") throw IoError("backup failed");
  });
  EXPECT_THROW(install_package(package(), "1.1", context()), IoError);
  expect_old_client();
  EXPECT_TRUE(fs::exists(root() / "launcher_debug.log"));
  EXPECT_TRUE(backups().empty());  // the incomplete backup is gone
}

TEST_F(Install, NeverReusesAnExistingBackupDirectory) {
  // Two installations of one version within the same second must not share a backup.
  const std::int64_t now = env_.unix_seconds();
  for (auto second : {now, now + 1}) {
    write_file(root() / ".launcher" / "backups" / (std::to_string(second) + "_1.1") / "run_app.py", "earlier");
  }
  install_package(package(), "1.1", context());
  auto dirs = backups();
  ASSERT_EQ(dirs.size(), 3u);
  for (auto second : {now, now + 1}) {
    EXPECT_EQ(slurp(root() / ".launcher" / "backups" / (std::to_string(second) + "_1.1") / "run_app.py"), "earlier");
  }
  int fresh = 0;
  for (const auto& d : dirs) fresh += slurp(d / "run_app.py") == "old run_app";
  EXPECT_EQ(fresh, 1);
  EXPECT_EQ(slurp(root() / ".launcher" / "backups" / (std::to_string(now) + "_1.1-2") / "run_app.py"), "old run_app");
}

TEST(ManagedItems, PackagedModeDropsExactlyTheRunningExecutable) {
  struct Case {
    RunMode mode;
    const char* executable;
    bool has_launcher_exe;
  };
  const Case cases[] = {
      {RunMode::packaged, "brellium_launcher.exe", false},
      // Started under another spelling, the launcher is still the running file on Windows.
      {RunMode::packaged, "Brellium_Launcher.exe", !platform::is_windows()},
      {RunMode::packaged, "brellium_launcher", true},
      {RunMode::development, "brellium_launcher.exe", true},
  };
  for (const auto& c : cases) {
    auto items = managed_items_for_install(c.mode, c.executable);
    EXPECT_EQ(items.size(), c.has_launcher_exe ? 10u : 9u) << c.executable;
    EXPECT_EQ(std::count(items.begin(), items.end(), "brellium_launcher.exe"), c.has_launcher_exe ? 1 : 0)
        << c.executable;
    EXPECT_EQ(items.front(), "brellium_app");
    EXPECT_EQ(items.back(), "TEST_INSTRUCTIONS.txt");
  }
}

TEST_F(Install, CleanupWorkDirsRemovesOnlyStaging) {
  const InstallPaths paths = install_paths_at(tmp_.path());
  write_file(tmp_.path() / ".launcher" / "staging" / "client" / "run_app.py", "x");
  write_file(tmp_.path() / ".launcher" / "downloads" / "brellium_client_1.1.zip", "zip");
  write_file(tmp_.path() / ".launcher" / "backups" / "1_1.0" / "run_app.py", "b");
  cleanup_work_dirs(paths);
  EXPECT_FALSE(fs::exists(tmp_.path() / ".launcher" / "staging"));
  EXPECT_TRUE(fs::exists(tmp_.path() / ".launcher" / "downloads" / "brellium_client_1.1.zip"));
  EXPECT_TRUE(fs::exists(tmp_.path() / ".launcher" / "backups" / "1_1.0" / "run_app.py"));
  EXPECT_NO_THROW(cleanup_work_dirs(paths));
}

}  // namespace
}  // namespace brellium
