// The platform seam's rules that tests can state on every system (run on Linux and under wine).
#include "launcher/base/platform.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/temp_dir.h"

namespace brellium {
namespace {

namespace fs = std::filesystem;

TEST(SameFileName, IgnoresLetterCaseOnlyWhereTheFileSystemDoes) {
  struct Case {
    const char* a;
    const char* b;
    bool same_on_windows;
    bool same_elsewhere;
  };
  const Case cases[] = {
      {"brellium_launcher.exe", "brellium_launcher.exe", true, true},
      {"Brellium_Launcher.exe", "brellium_launcher.exe", true, false},
      {"VERSION.JSON", "version.json", true, false},
      {"Ärger.txt", "ärger.txt", true, false},  // not only ASCII letters
      {"资料", "资料", true, true},
      {"brellium_launcher.exe", "brellium_launcher.ex", false, false},
      {"brellium_launcher.exe", "brellium_launcher.exe ", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::same_file_name(c.a, c.b), platform::is_windows() ? c.same_on_windows : c.same_elsewhere)
        << c.a << " / " << c.b;
  }
}

TEST(Links, NothingAndPlainEntriesAreNoLinks) {
  testing::TempDir dir;
  testing::write_file(dir.path() / "file", "x");
  EXPECT_FALSE(platform::is_link(dir.path() / "missing"));
  EXPECT_FALSE(platform::is_link(dir.path() / "file"));
  EXPECT_FALSE(platform::is_link(dir.path()));
  EXPECT_NO_THROW(platform::remove_link(dir.path() / "missing"));
}

}  // namespace
}  // namespace brellium
