// The platform seam's rules that tests can state on every system (run on Linux and under wine).
#include "launcher/base/platform.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "launcher/base/errors.h"
#include "launcher/base/text.h"
#include "tests/support/temp_dir.h"

namespace brellium {
namespace {

namespace fs = std::filesystem;

// Each row states the answer for both kinds of system, and the running one picks its column. The
// last two rows show that neither a shorter name nor a trailing space is taken as equal.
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
  // A directory is no link either.
  EXPECT_FALSE(platform::is_link(dir.path()));
  EXPECT_NO_THROW(platform::remove_link(dir.path() / "missing"));
}

TEST(OutputFile, OverwriteEmptiesTheFileKeepsTheTimeSetAndNeverWritesThroughALink) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "member.txt";
  // Longer than the new content, so that leftovers would show if the file were not emptied.
  testing::write_file(file, "an older and longer content");
  platform::OutputFile out = platform::OutputFile::overwrite(file);
  out.write("new", 3);
  // Set after the write, which itself would move the time to now; the close that follows must not
  // change it.
  EXPECT_TRUE(out.set_modification_time(1700000000, 500000000));
  out.close();
  EXPECT_EQ(testing::slurp(file), "new");
  using namespace std::chrono;
  // The file clock may count from another epoch than the system clock, so the time is converted
  // before it is compared.
  const auto modified = file_clock::to_sys(fs::last_write_time(file));
  EXPECT_EQ(floor<seconds>(modified), sys_seconds(seconds(1700000000)));
  // The C++ library reads whole seconds on Windows.
  if (!platform::is_windows()) EXPECT_EQ(modified - floor<seconds>(modified), milliseconds(500));

  if (platform::is_windows()) return;  // links there need a privilege the tests do not have
  const fs::path link = dir.path() / "link.txt";
  fs::create_symlink(file, link);
  try {
    platform::OutputFile::overwrite(link);
    ADD_FAILURE() << "a link was followed";
  } catch (const IoError& e) {
    // rfind with position 0 tests for a prefix. The reason behind it is the system's wording and
    // is left open.
    EXPECT_EQ(std::string(e.what()).rfind("cannot write " + path_to_utf8(link) + ": ", 0), 0u) << e.what();
  }
  // The refused open must not have emptied the target.
  EXPECT_EQ(testing::slurp(file), "new");
  // open() follows it, as the system does.
  platform::OutputFile followed = platform::OutputFile::open(link, /*append=*/true);
  followed.write("!", 1);
  followed.close();
  // The write through the link reached the target, and appending kept "new" in front.
  EXPECT_EQ(testing::slurp(file), "new!");
}

}  // namespace
}  // namespace brellium
