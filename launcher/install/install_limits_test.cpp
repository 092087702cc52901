#include "launcher/install/install_limits.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "launcher/base/env.h"
#include "launcher/base/errors.h"
#include "launcher/base/file_system.h"
#include "launcher/base/platform.h"
#include "launcher/install/package_extract.h"
#include "launcher/install/test_archives.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_env.h"

namespace brellium {
namespace {

namespace fs = std::filesystem;
using testing::make_zips;
using testing::slurp;
using testing::TempDir;
using testing::write_file;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kGiB = 1024 * kMiB;

std::uint64_t blocks(std::uint64_t bytes) { return (bytes + 4095) / 4096 * 4096; }

// An install root with a client whose managed items take a known number of blocks, a user file
// the backup never copies, and two packages: a small client with one 3 MiB member of zeros, and
// the zip bomb of the fault report (about 2 MiB holding one 2 GiB member).
class SpaceCheck : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    archives_ = new TempDir();
    Record specs = Record::parse(R"json({
      "small.zip": [
        {"name": "client/version.json", "data": "{\"version\": \"1.1\"}"},
        {"name": "client/run_app.py", "data": "print()"},
        {"name": "client/brellium_app/", "dir": true},
        {"name": "client/brellium_app/zeros.bin", "zeros": 3145729}
      ],
      "bomb.zip": [
        {"name": "client/version.json", "data": "{\"version\": \"1.1\"}"},
        {"name": "client/run_app.py", "data": "print()"},
        {"name": "client/brellium_app/zeros.bin", "zeros": 2147483648}
      ],
      "whole.zip": [
        {"name": "client/version.json", "data": "{\"version\": \"1.1\"}"},
        {"name": "client/run_app.py", "data": "print()"},
        {"name": "client/brellium_app/", "dir": true},
        {"name": "client/brellium_launcher", "data": "new launcher"},
        {"name": "client/python313.dll", "data": "new runtime"},
        {"name": "client/Lib/os.py", "data": "new"},
        {"name": "client/.launcher/planted", "data": "never installed"}
      ],
      "whole_flat.zip": [
        {"name": "version.json", "data": "{\"version\": \"1.1\"}"},
        {"name": "run_app.py", "data": "print()"},
        {"name": "brellium_launcher", "data": "new launcher"},
        {"name": "python313.dll", "data": "new runtime"},
        {"name": "Lib/", "dir": true}
      ],
      "understated.zip": [
        {"name": "client/run_app.py", "data": "print()"},
        {"name": "client/brellium_app/zeros.bin", "zeros": 3000000, "declared_size": 1000}
      ]
    })json");
    make_zips(archives_->path(), specs);
  }
  static void TearDownTestSuite() {
    delete archives_;
    archives_ = nullptr;
  }
  static fs::path archive(const char* name) { return archives_->path() / name; }

  void SetUp() override {
    write_file(paths_.root / "run_app.py", std::string(5000, 'r'));                  // 2 blocks
    write_file(paths_.root / "version.json", R"({"version": "1.0"})");               // 1 block
    write_file(paths_.root / "brellium_app" / "a.py", std::string(4096, 'a'));       // 1 block + the directory
    write_file(paths_.root / "brellium_app" / "sub" / "b.py", "b");                  // 1 block + the directory
    write_file(paths_.root / "user_data" / "big.db", std::string(kMiB, 'u'));        // not managed
    write_file(paths_.state_dir / "downloads" / "old.zip", std::string(kMiB, 'z'));  // not managed
  }

  UpdateContext context(std::uint64_t free) {
    // A file system with `free` bytes free, whose queries are recorded.
    disk_.free_space_of = [this, free](const fs::path& where) {
      queried_.push_back(where);
      return free;
    };
    return {.paths = paths_, .progress = no_progress(), .env = disk_};
  }

  static inline TempDir* archives_ = nullptr;
  TempDir tmp_;
  InstallPaths paths_ = install_paths_at(tmp_.path() / "root");
  std::vector<fs::path> queried_;
  testing::TestEnv disk_;
};

TEST_F(SpaceCheck, CountsTheUnpackedMembersOnceAndTheBackupInWholeBlocks) {
  const SpaceNeed need = space_needed(archive("small.zip"), context(0));
  EXPECT_EQ(need.unpacked, blocks(18) + blocks(7) + 4096 + blocks(3145729));
  EXPECT_EQ(need.backup, blocks(5000) + blocks(18) + 2 * 4096 + 4096 + 4096);
  EXPECT_EQ(need.total(), need.unpacked + need.backup);
}

// A whole client's backup also copies the root's launcher, runtime and Lib that the package
// replaces: never the state directory, nor an entry the package does not hold.
TEST_F(SpaceCheck, AWholeClientsBackupCountsTheEntriesThePackageReplaces) {
  write_file(paths_.root / "brellium_launcher", std::string(5000, 'l'));  // 2 blocks
  write_file(paths_.root / "python313.dll", std::string(10000, 'p'));     // 3 blocks
  write_file(paths_.root / "Lib" / "os.py", std::string(8000, 'o'));      // 2 blocks + the directory
  write_file(paths_.root / "Lib" / "encodings" / "__init__.py", "e");     // 1 block + the directory
  write_file(paths_.root / "tcl" / "init.tcl", std::string(kMiB, 't'));   // not in the package
  const std::uint64_t managed = blocks(5000) + blocks(18) + 4 * 4096;
  const std::uint64_t entries = 2 * 4096 + 3 * 4096 + 2 * 4096 + 4096 + 4096 + 4096;
  struct Case {
    const char* zip;
    bool whole;
    std::uint64_t backup;
  };
  const Case cases[] = {
      {"whole.zip", true, managed + entries},
      {"whole.zip", false, managed},
      {"whole_flat.zip", true, managed + entries},
      {"small.zip", true, managed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zip) + (c.whole ? " whole" : " managed items only"));
    const SpaceNeed need = space_needed(archive(c.zip), context(0), c.whole);
    EXPECT_EQ(need.backup, c.backup);
    if (!c.whole) continue;
    // Room for the managed items' backup alone is not room for the whole client's.
    EXPECT_NO_THROW(require_space_for_package(archive(c.zip), context(need.total()), true));
    if (c.backup > managed)
      EXPECT_THROW(require_space_for_package(archive(c.zip), context(need.unpacked + managed), true), LauncherError);
  }
}

TEST_F(SpaceCheck, RefusesBeforeUnpackingBelowTheNeedAndAcceptsFromIt) {
  const std::uint64_t small = space_needed(archive("small.zip"), context(0)).total();
  const std::uint64_t small_unpacked = blocks(18) + blocks(7) + 4096 + blocks(3145729);
  const std::uint64_t backup = blocks(5000) + blocks(18) + 4 * 4096;
  const std::uint64_t bomb_unpacked = blocks(18) + blocks(7) + 2 * kGiB;
  struct Case {
    const char* label;
    const char* zip;
    std::uint64_t free;
    bool refused;
  };
  const Case cases[] = {
      {"one byte short", "small.zip", small - 1, true},
      {"exactly the need", "small.zip", small, false},
      {"nothing free", "small.zip", 0, true},
      {"everything free", "small.zip", std::numeric_limits<std::uint64_t>::max(), false},
      {"room to unpack and back up: the items move into place", "small.zip", small_unpacked + backup, false},
      {"room to unpack, one byte short of the backup", "small.zip", small_unpacked + backup - 1, true},
      {"2 GiB of zeros in a 2 MiB package, 512 MiB free", "bomb.zip", 512 * kMiB, true},
      {"the same with 5 GiB free", "bomb.zip", 5 * kGiB, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    queried_.clear();
    const std::uint64_t unpacked = std::string(c.zip) == "bomb.zip" ? bomb_unpacked : small_unpacked;
    const std::uint64_t total = unpacked + backup;
    try {
      require_space_for_package(archive(c.zip), context(c.free));
      EXPECT_FALSE(c.refused) << "accepted";
    } catch (const LauncherError& e) {
      EXPECT_TRUE(c.refused) << e.what();
      EXPECT_EQ(e.what(), "update package needs " + std::to_string(total) + " bytes of free space (" +
                              std::to_string(unpacked) + " unpacked, " + std::to_string(backup) +
                              " for the backup) but only " + std::to_string(c.free) + " bytes are free");
    }
    // The staging, backup and work directories all lie in the state directory.
    EXPECT_EQ(queried_, std::vector<fs::path>{paths_.state_dir});
    EXPECT_FALSE(fs::exists(paths_.staging_dir));
  }
}

TEST_F(SpaceCheck, UsesTheFileSystemsFigureWithoutAnInjectedOne) {
  // The staging directory is not there yet: the figure is its nearest existing parent's.
  EXPECT_GT(free_space(paths_.staging_dir / "not" / "there"), 0u);
  const std::uint64_t free = free_space(paths_.state_dir);
  if (free > 4 * kGiB + 64 * kMiB) GTEST_SKIP() << "more than 4 GiB free here: the bomb would fit";
  EXPECT_THROW(require_space_for_package(archive("bomb.zip"),
                                         {.paths = paths_, .progress = no_progress(), .env = Env::standard()}),
               LauncherError);
}

// The check goes by the sizes the central directory declares; a member holding more is stopped
// at the first block past its declared size, so it never takes more than the check allowed for.
TEST_F(SpaceCheck, AMemberHoldingMoreThanItDeclaresIsStopped) {
  const fs::path staging = tmp_.path() / "staging";
  try {
    safe_extract(archive("understated.zip"), staging);
    ADD_FAILURE() << "unpacked";
  } catch (const BadArchiveError& e) {
    EXPECT_STREQ(e.what(),
                 "update package member client/brellium_app/zeros.bin holds more than its declared 1000 bytes");
  }
  EXPECT_LE(fs::file_size(staging / "client" / "brellium_app" / "zeros.bin"), 1000u);
}

// A relative path of exactly `length` native units: "brellium_app", components of at most 200
// characters and a last one long enough that no directory above it is as long as the whole.
std::string item_path_of_length(std::size_t length) {
  std::string path = "brellium_app";
  const std::size_t rest = length - path.size();
  std::size_t last = rest - 1 <= 200 ? rest - 1 : 100;
  if (rest - 1 - last == 1) last = 99;
  std::size_t middle = rest - 1 - last;  // 0 or at least 2
  while (middle > 0) {
    std::size_t part = middle - 1;
    if (part > 200) part = middle - 1 - 200 == 1 ? 199 : 200;
    path += "/" + std::string(part, 'd');
    middle -= part + 1;
  }
  return path + "/" + std::string(last, 'f');
}

// Package paths against the platform's real limit: the package sits at the top of the staging
// directory, so its deepest file is as long as it can be there. Installing it for real, and then
// a later version whose backup lies deeper, shows where the limit truly is.
TEST(InstallablePaths, LimitsComeFromTheDeepestDirectoryOfThisAndLaterInstallations) {
  TempDir tmp;
  const InstallPaths paths = install_paths_at(tmp.path() / "root");
  const std::string version = "1.2.0";
  const std::string later_version(LATER_VERSION_RESERVE, '9');
  const std::size_t limit = platform::longest_path();
  const std::size_t staging_depth = paths.staging_dir.native().size() + 1;
  const std::size_t deepest_depth = deepest_install_path(paths, version, "x", Env::standard()) - 1;
  // The deepest directory is a work directory of a later installation, below the backup directory
  // of any later installation.
  ASSERT_GT(deepest_depth, (paths.backup_dir / install_stamp(later_version, Env::standard())).native().size() + 1);
  ASSERT_LT(staging_depth, deepest_depth);

  struct Case {
    const char* label;
    std::size_t length;  // of the member's path below the client root
    bool refused;
    bool later_update_works;  // when installed anyway
  };
  const Case cases[] = {
      {"short", 40, false, true},
      {"exactly at the limit at its deepest", limit - deepest_depth, false, true},
      {"one past the limit at its deepest", limit - deepest_depth + 1, true, true},
      // Fits below the staging directory and the root, and installs; the backup of a later
      // version with a long version text would not fit.
      {"fits below the root, not below a later backup",
       limit - (paths.backup_dir / install_stamp(later_version, Env::standard())).native().size() - 1 + 1, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir run;
    const InstallPaths run_paths = install_paths_at(run.path() / "root");
    // The same depths in every run: the runs' directories have names of one length.
    ASSERT_EQ(run_paths.root.native().size(), paths.root.native().size());
    const UpdateContext context{.paths = run_paths, .progress = no_progress(), .env = Env::standard()};
    const std::string member = item_path_of_length(c.length);
    write_file(run_paths.root / "version.json", R"({"version": "1.0"})");
    write_file(run_paths.staging_dir / "version.json", R"({"version": "1.2.0"})");
    write_file(run_paths.staging_dir / "run_app.py", "print()");
    write_file(run_paths.staging_dir / member, "deep");
    try {
      require_installable_paths(run_paths.staging_dir, version, context);
      EXPECT_FALSE(c.refused) << "accepted";
    } catch (const LauncherError& e) {
      EXPECT_TRUE(c.refused) << e.what();
      EXPECT_EQ(e.what(), "update package member path too long for the backup and work directories: " + member + " (" +
                              std::to_string(c.length + deepest_depth) + " of at most " + std::to_string(limit) + ")");
    }
    // What the check stands for: install this package, then a later version over it.
    ASSERT_NO_THROW(install_package(run_paths.staging_dir, version, context));
    ASSERT_EQ(slurp(run_paths.root / member), "deep");
    if (c.later_update_works) {
      EXPECT_NO_THROW(install_package(run_paths.staging_dir, later_version, context));
    } else {
      EXPECT_THROW(install_package(run_paths.staging_dir, later_version, context), IoError);
      EXPECT_EQ(slurp(run_paths.root / member), "deep");
    }
  }
}

// Only the items the installation replaces count: the managed items, or the entries of a whole
// client (its runtime's Lib holds the deepest paths of a client).
TEST(InstallablePaths, OnlyTheItemsInstalledCountAndTheLimitCanBeGiven) {
  TempDir tmp;
  const InstallPaths paths = install_paths_at(tmp.path() / "root");
  const UpdateContext context{.paths = paths, .progress = no_progress(), .env = Env::standard()};
  const fs::path package = tmp.path() / "package";
  const std::size_t depth = deepest_install_path(paths, "1.0", "x", Env::standard()) - 1;
  write_file(package / "not_managed" / std::string(100, 'n'), "never installed");
  write_file(package / "资料_other" / std::string(100, 'n'), "never installed");
  write_file(package / "validation" / std::string(50, 'v'), "installed");
  const std::string deep = "Lib/site-packages/" + std::string(70, 'm');  // 88 characters
  write_file(package / deep, "installed whole");
  EXPECT_NO_THROW(require_installable_paths(package, "1.0", context, std::nullopt, depth + 61));
  EXPECT_THROW(require_installable_paths(package, "1.0", context, std::nullopt, depth + 60), LauncherError);
  const std::vector<std::string> whole = {"validation", "Lib"};
  EXPECT_NO_THROW(require_installable_paths(package, "1.0", context, whole, depth + 88));
  try {
    require_installable_paths(package, "1.0", context, whole, depth + 87);
    ADD_FAILURE() << "accepted";
  } catch (const LauncherError& e) {
    EXPECT_EQ(e.what(), "update package member path too long for the backup and work directories: " + deep + " (" +
                            std::to_string(depth + 88) + " of at most " + std::to_string(depth + 87) + ")");
  }
}

}  // namespace
}  // namespace brellium
