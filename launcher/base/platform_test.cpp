// The platform seam's rules that tests can state on every system (run on Linux and under wine).
#include "launcher/base/platform.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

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

TEST(Durability, RenamesReplaceAFileInOneStepAndFlushesReportWhatCannotBeFlushed) {
  testing::TempDir dir;
  const fs::path fresh = dir.path() / "version.json.tmp";
  const fs::path place = dir.path() / "version.json";
  testing::write_file(place, "old");
  platform::OutputFile out = platform::OutputFile::open(fresh, /*append=*/false);
  out.write("new", 3);
  out.flush();
  out.close();
  platform::durable_rename(fresh, place);
  EXPECT_EQ(testing::slurp(place), "new");
  EXPECT_FALSE(fs::exists(fresh));

  // A directory moves whole into another one.
  fs::create_directories(dir.path() / "new" / "brellium_app");
  testing::write_file(dir.path() / "new" / "brellium_app" / "__init__.py", "x");
  fs::create_directories(dir.path() / "root");
  platform::rename_entry(dir.path() / "new" / "brellium_app", dir.path() / "root" / "brellium_app");
  platform::start_flush(dir.path() / "root" / "brellium_app" / "__init__.py");
  EXPECT_NO_THROW(platform::flush_file(dir.path() / "root" / "brellium_app" / "__init__.py"));
  EXPECT_NO_THROW(platform::flush_directory(dir.path() / "root" / "brellium_app"));
  EXPECT_EQ(testing::slurp(dir.path() / "root" / "brellium_app" / "__init__.py"), "x");

  // A read-only file is flushed too (Windows needs a handle with write access), and stays read-only.
  const fs::path read_only = dir.path() / "read_only.txt";
  testing::write_file(read_only, "r");
  fs::permissions(read_only, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  EXPECT_NO_THROW(platform::flush_file(read_only));
  EXPECT_EQ(fs::status(read_only).permissions() & fs::perms::owner_write, fs::perms::none);

  const fs::path missing = dir.path() / "missing";
  struct Case {
    const char* what;
    std::function<void()> call;
    std::string expected_start;
  };
  const Case cases[] = {
      {"flush_file", [&] { platform::flush_file(missing); }, "cannot flush " + path_to_utf8(missing) + ": "},
      {"rename_entry", [&] { platform::rename_entry(missing, place); },
       "cannot move " + path_to_utf8(missing) + " to " + path_to_utf8(place) + ": "},
      {"durable_rename", [&] { platform::durable_rename(missing, place, "rename"); },
       "cannot rename " + path_to_utf8(missing) + " to " + path_to_utf8(place) + ": "},
  };
  for (const Case& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << c.what << " did not fail";
    } catch (const IoError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.expected_start, 0), 0u) << c.what << ": " << e.what();
    }
  }
  if (!platform::is_windows()) {
    try {
      platform::flush_directory(missing);
      ADD_FAILURE() << "flush_directory did not fail";
    } catch (const IoError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("cannot flush " + path_to_utf8(missing) + ": ", 0), 0u) << e.what();
    }
  }
  EXPECT_EQ(testing::slurp(place), "new");
}

// An entry's identity tells one directory from another, the same one under its name every time,
// and nothing when nothing is there: the undo of an installation removes only the backup directory
// whose identity its journal recorded.
TEST(EntryIdentity, TellsEntriesApartAndIsStable) {
  testing::TempDir dir;
  fs::create_directories(dir.path() / "1_1.0");
  fs::create_directories(dir.path() / "2_1.0");
  testing::write_file(dir.path() / "file", "x");
  const std::string first = platform::entry_identity(dir.path() / "1_1.0");
  EXPECT_FALSE(first.empty());
  EXPECT_EQ(platform::entry_identity(dir.path() / "1_1.0"), first);
  EXPECT_NE(platform::entry_identity(dir.path() / "2_1.0"), first);
  EXPECT_NE(platform::entry_identity(dir.path() / "file"), first);
  EXPECT_EQ(platform::entry_identity(dir.path() / "missing"), "");
  // Renamed, it keeps its identity: it is the same directory.
  fs::rename(dir.path() / "1_1.0", dir.path() / "moved");
  EXPECT_EQ(platform::entry_identity(dir.path() / "moved"), first);
}

// The launcher's files are opened only when they are regular files: a device (reached by its name
// or through a link) or a directory is refused at once, by every kind of open, with the same
// reason. (A FIFO, where the system has them, is refused the same way: see the diagnostics and
// fault-matrix tests.)
TEST(OnlyRegularFiles, EveryOpenRefusesADeviceOrADirectoryAtOnce) {
  testing::TempDir dir;
  const fs::path device = platform::is_windows() ? fs::path("NUL") : fs::path("/dev/null");
  const fs::path directory = dir.path() / "a directory";
  fs::create_directories(directory);
  const std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> opens = {
      {"read", [](const fs::path& p) { std::fclose(platform::open_for_reading(p)); }},
      {"append", [](const fs::path& p) { platform::OutputFile::open(p, /*append=*/true); }},
      {"create", [](const fs::path& p) { platform::OutputFile::open(p, /*append=*/false); }},
      {"overwrite", [](const fs::path& p) { platform::OutputFile::overwrite(p); }},
      {"lock", [](const fs::path& p) { platform::try_lock_file(p); }},
  };
  for (const fs::path& target : {device, directory}) {
    for (const auto& [name, open] : opens) {
      SCOPED_TRACE(std::string(name) + " " + path_to_utf8(target));
      try {
        open(target);
        ADD_FAILURE() << "opened";
      } catch (const IoError& e) {
        // A directory opened for writing fails earlier, with the system's own reason.
        const std::string text = e.what();
        EXPECT_EQ(text.rfind("cannot ", 0), 0u) << text;
        if (target == device) EXPECT_NE(text.find(": not a regular file"), std::string::npos) << text;
      }
    }
  }
  // A regular file is opened as before.
  testing::write_file(dir.path() / "plain", "x");
  std::FILE* plain = platform::open_for_reading(dir.path() / "plain");
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(std::fgetc(plain), 'x');
  std::fclose(plain);
}

}  // namespace
}  // namespace brellium
