/*
 * Runs copy_path on real trees in a temporary directory. The first test builds one source with
 * links, a set mode and old times, then compares the copy with it entry by entry. The second
 * checks that sources which cannot be copied end in an IoError. The calls to mkfifo and the checks
 * of permission bits need a POSIX system.
 */
#include "launcher/install/copy_path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "launcher/base/errors.h"
#include "launcher/install/test_archives.h"
#include "tests/support/temp_dir.h"

namespace brellium {
namespace {

namespace fs = std::filesystem;
using testing::list_tree;
using testing::slurp;
using testing::TempDir;
using testing::write_file;

TEST(CopyPath, KeepsTimesAndPermissionsFollowsLinksAndRefusesAnExistingDirectory) {
  TempDir tmp;
  fs::path src = tmp.path() / "src";
  write_file(src / "tool.sh", "#!/bin/sh\n");
  fs::permissions(src / "tool.sh", fs::perms(0750));
  // 3 MiB fits in one kernel copy chunk of 4 MiB but needs several rounds of the 1 MiB fallback
  // buffer.
  write_file(src / "sub" / "data.bin", std::string(3 << 20, '\x7f'));
  write_file(tmp.path() / "outside.txt", "linked");
  fs::create_symlink(tmp.path() / "outside.txt", src / "sub" / "link.txt");
  fs::create_directory_symlink(src / "sub", src / "sub_link");
  // 400 days back, so a copy that merely got the current time cannot pass.
  auto when = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
  fs::last_write_time(src / "tool.sh", when);
  // Set after everything in sub has been created, because new entries would change its time again.
  fs::last_write_time(src / "sub", when);

  fs::path dst = tmp.path() / "a" / "b" / "dst";
  copy_path(src, dst);
  // sub_link is expected as a directory with its own copies. It leads to sub a second time, but
  // sub is finished by then or not yet begun, so this is no cycle.
  EXPECT_EQ(list_tree(dst), (std::vector<std::string>{"sub/", "sub/data.bin", "sub/link.txt", "sub_link/",
                                                      "sub_link/data.bin", "sub_link/link.txt", "tool.sh"}));
  // symlink_status does not follow links, so this proves that the copy is a file and not a link.
  EXPECT_EQ(fs::symlink_status(dst / "sub" / "link.txt").type(), fs::file_type::regular);
  EXPECT_EQ(slurp(dst / "sub" / "link.txt"), "linked");
  EXPECT_EQ(slurp(dst / "sub" / "data.bin"), std::string(3 << 20, '\x7f'));
  EXPECT_EQ(fs::status(dst / "tool.sh").permissions() & fs::perms::all, fs::perms(0750));
  EXPECT_EQ(fs::last_write_time(dst / "tool.sh"), when);
  EXPECT_EQ(fs::last_write_time(dst / "sub"), when);

  EXPECT_THROW(copy_path(src, dst), IoError);                  // a directory target must not exist yet
  copy_path(src / "tool.sh", tmp.path() / "new" / "tool.sh");  // a file: parents created
  EXPECT_EQ(slurp(tmp.path() / "new" / "tool.sh"), "#!/bin/sh\n");
}

TEST(CopyPath, RefusesLinkCyclesAndSpecialFiles) {
  TempDir tmp;
  fs::path src = tmp.path() / "src";
  fs::create_directories(src / "a");
  // src/a/loop leads back to src, which is still open when the walk arrives there.
  fs::create_directory_symlink(src, src / "a" / "loop");
  EXPECT_THROW(copy_path(src, tmp.path() / "dst"), IoError);

  fs::path fifo_dir = tmp.path() / "fifo_dir";
  fs::create_directories(fifo_dir);
  ASSERT_EQ(::mkfifo((fifo_dir / "pipe").c_str(), 0600), 0);
  // Opening a fifo without a writer blocks, so the refusal has to come from stat before any open.
  EXPECT_THROW(copy_path(fifo_dir, tmp.path() / "dst2"), IoError);  // must not block reading it
  EXPECT_THROW(copy_path(tmp.path() / "absent", tmp.path() / "dst3"), IoError);
}

}  // namespace
}  // namespace brellium
