// The package digest through the system's CNG provider.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "launcher/base/errors.h"
#include "launcher/download/sha256_file.h"
#include "tests/support/temp_dir.h"

namespace brellium {
namespace {

namespace fs = std::filesystem;

TEST(DigestWin, KnownDigestsAcrossTheReadBlockSize) {
  testing::TempDir dir;
  struct Case {
    std::string bytes;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // One byte more than a read block.
      {std::string(1048577, 'a'), "4a3f0c0c213adea174f9a3d4c13177315b588bdb2e9c1012d3d0bf0453ca0f6a"},
  };
  // A Chinese file name: the file is opened by its wide-character path.
  const fs::path file = dir.path() / fs::path(u8"安装包.zip");
  for (const Case& c : cases) {
    testing::write_file(file, c.bytes);
    EXPECT_EQ(sha256_file(file), c.digest);
  }
  EXPECT_THROW(sha256_file(dir.path() / "missing.zip"), IoError);
}

}  // namespace
}  // namespace brellium
