// The atomic write: a temporary name beside the file, then a rename. Whatever was planted at the
// temporary name is cleared first, so nothing is written through a link there or into a FIFO.
#include "launcher/base/file_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace brellium {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::write_file;

TEST(WriteFileAtomically, WhatIsPlantedAtTheTemporaryNameIsNeverWrittenThrough) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "accepted_signature_time";
  const fs::path temp = dir.path() / "accepted_signature_time.tmp";
  const fs::path outside = dir.path() / "user's file";
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  const std::vector<Case> cases = {
      {"nothing", [] {}},
      {"a leftover file", [&] { write_file(temp, "half written"); }},
      {"a link to the user's file", [&] { fs::create_symlink(outside, temp); }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(temp.c_str(), 0600), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(outside, "the user's data");
    fs::remove(temp);
    c.plant();
    write_file_atomically(file, "1700000000\n");
    EXPECT_EQ(slurp(file), "1700000000\n");
    EXPECT_FALSE(fs::is_symlink(file));
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
    EXPECT_EQ(slurp(outside), "the user's data");
  }
}

}  // namespace
}  // namespace brellium
