/*
 * Checks the log, the user notice, remove_path and install_paths_at against real files in
 * temporary directories. The LogTest cases take their paths from the fixture, write entries and
 * read the log back with slurp. Most match the whole text against a regular expression built from
 * kStamp, so a stray or missing byte fails as well. The notice cases swap descriptor 1 for a file
 * through StdoutToFile and read that file once the swap is undone.
 */
#include "launcher/base/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "launcher/base/errors.h"
#include "launcher/base/file_system.h"
#include "launcher/base/install_paths.h"
#include "tests/support/temp_dir.h"

namespace brellium {
namespace {

using testing::slurp;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

// Source of a regular expression, not plain text; the trailing space belongs to the stamp. It
// checks digits and their places only, so a month of 99 would match.
// TimestampIsTheCurrentLocalTime checks the value.
const std::string kStamp = R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] )";

class LogTest : public ::testing::Test {
 protected:
  const InstallPaths& paths() const { return paths_; }
  TempDir root_;
  // Must stay below root_: members are initialised in the order of their declaration, and this one
  // needs the directory's path.
  InstallPaths paths_ = install_paths_at(root_.path());
};

TEST_F(LogTest, EntriesAreAppendedWithTimestampAndMultiLineMessagesKeepOneStamp) {
  log(paths(), "first entry");
  log(paths(), "line one\nline two\n  line three");
  log(paths(), "澈岚 Chinese text");
  std::string text = slurp(paths().log_file);
  EXPECT_TRUE(std::regex_match(text, std::regex(kStamp + "first entry\n" + kStamp +
                                                "line one\nline two\n  line three\n" + kStamp + "澈岚 Chinese text\n")))
      << text;
}

TEST_F(LogTest, InvalidUtf8IsReplacedSoTheLogStaysUtf8) {
  log(paths(), "Version check failed: HTTP Error 404: Nicht gef\xFCnden");
  // These are the first two bytes of a three-byte character. They are expected to become one
  // U+FFFD together, not one for each byte.
  log(paths(), "curl: \xE6\xBE");
  std::string text = slurp(paths().log_file);
  EXPECT_TRUE(std::regex_match(text, std::regex(kStamp + "Version check failed: HTTP Error 404: Nicht gef\uFFFDnden\n" +
                                                kStamp + "curl: \uFFFD\n")))
      << text;
}

// Control characters other than the line feed are written as "<U+XXXX>", which no text of a path
// can be confused with; a line feed makes the entry multi-line, only its first line stamped.
TEST_F(LogTest, ControlCharactersAreWrittenVisiblyAndLineFeedsKept) {
  struct Case {
    std::string message;
    std::string written;
  };
  // Of CR LF only the carriage return is escaped. The literal holding \x85 is split in two because
  // the "f" of "forged" is a hexadecimal digit and would be read as part of the escape.
  const std::vector<Case> cases = {
      {"cannot write C:\\new\\table.csv", "cannot write C:\\new\\table.csv"},
      {"Update skipped: HTTP 500 oops\r\nsecond line", "Update skipped: HTTP 500 oops<U+000D>\nsecond line"},
      {"Downloading http://h/\x1b[31mred\x1b[0m\ttab\x7f\x01",
       "Downloading http://h/<U+001B>[31mred<U+001B>[0m\ttab<U+007F><U+0001>"},
      // U+0085 (next line) and the other C1 characters; a lone byte 0x85 is not UTF-8 at all.
      {"member \u0085forged \u009b31m", "member <U+0085>forged <U+009B>31m"},
      {"member \x85"
       "forged",
       "member \uFFFDforged"},
      {"下载地址：https://例子.cn/更新包 — ½ ünïcode", "下载地址：https://例子.cn/更新包 — ½ ünïcode"},
  };
  std::string expected;
  for (const Case& c : cases) {
    log(paths(), c.message);
    // The expected text is full of regular expression characters, so each gets a backslash first
    // ("$&" stands for the matched character): "<U+001B>[31m" becomes "<U\+001B>\[31m".
    expected += kStamp + std::regex_replace(c.written, std::regex(R"([\\^$.|?*+()\[\]{}])"), R"(\$&)") + "\n";
  }
  const std::string text = slurp(paths().log_file);
  EXPECT_TRUE(std::regex_match(text, std::regex(expected))) << text;
}

// A text from outside data (a 15 MiB download address) is cut, at a character boundary.
TEST_F(LogTest, LongEntriesAreCut) {
  // "Downloading " has 12 bytes, so the message is 16384 + 12 bytes long and exactly 12 are cut.
  log(paths(), "Downloading " + std::string(LOG_ENTRY_LIMIT, 'x'));
  // 16383 bytes of "y" leave room for one byte of the three-byte character. Cutting inside it
  // would break the UTF-8, so all three bytes go and the note says 3.
  log(paths(), std::string(LOG_ENTRY_LIMIT - 1, 'y') + "澈");
  std::string text = slurp(paths().log_file);
  // The 200 spare bytes cover two stamps of 22 bytes, the two notes and the line feeds.
  EXPECT_LT(text.size(), 2 * LOG_ENTRY_LIMIT + 200);
  EXPECT_NE(text.find("x [12 more bytes cut]\n"), std::string::npos) << text.substr(text.size() - 200);
  EXPECT_NE(text.find("y [3 more bytes cut]\n"), std::string::npos);
}

TEST_F(LogTest, TimestampIsTheCurrentLocalTime) {
  std::time_t before = std::time(nullptr);
  log(paths(), "x");
  std::time_t after = std::time(nullptr);
  std::string text = slurp(paths().log_file);
  std::tm tm{};
  ASSERT_NE(strptime(text.c_str(), "[%Y-%m-%d %H:%M:%S]", &tm), nullptr) << text;
  // strptime does not work out daylight saving time. With -1 mktime finds it for that date; a 0
  // would claim standard time and move the result by an hour in summer.
  tm.tm_isdst = -1;
  std::time_t stamped = std::mktime(&tm);
  EXPECT_GE(stamped, before);
  EXPECT_LE(stamped, after);
}

TEST_F(LogTest, DeletedStateDirectoryIsCreatedAgainByTheNextEntry) {
  log(paths(), "before");
  // This takes the log file along with the directory, which is why only the second entry is
  // expected below.
  fs::remove_all(paths().state_dir);
  log(paths(), "after");
  std::string text = slurp(paths().log_file);
  EXPECT_TRUE(std::regex_match(text, std::regex(kStamp + "after\n"))) << text;
}

TEST_F(LogTest, UnwritableLogIsSkippedSilently) {
  // Works as any user: a file where the state directory belongs, a directory where the log file
  // belongs, and an install root that was never set up.
  write_file(paths().state_dir, "not a directory");
  EXPECT_NO_THROW(log(paths(), "lost"));
  EXPECT_EQ(slurp(paths().state_dir), "not a directory");

  fs::remove(paths().state_dir);
  // Creates the state directory too, with a directory under the log file's own name.
  fs::create_directories(paths().log_file);
  EXPECT_NO_THROW(log(paths(), "lost too"));
  EXPECT_TRUE(fs::is_directory(paths().log_file));

  // A FIFO at the log's name is removed (it holds nothing) and the entry written, never waited on.
  fs::remove(paths().log_file);
  ASSERT_EQ(::mkfifo(paths().log_file.c_str(), 0600), 0);
  log(paths(), "after the fifo");
  EXPECT_NE(slurp(paths().log_file).find("] after the fifo\n"), std::string::npos);

  const InstallPaths nested = install_paths_at(root_.path() / "missing" / "nested");
  fs::create_directories(root_.path() / "missing");
  // With a file as the root, no state directory can be created below it.
  write_file(root_.path() / "missing" / "nested", "a file as the install root");
  EXPECT_NO_THROW(log(nested, "lost as well"));
}

// Points standard output at a file for the lifetime of the object.
class StdoutToFile {
 public:
  explicit StdoutToFile(const fs::path& file) {
    // Text still in the buffer belongs to the old standard output and has to leave before
    // descriptor 1 changes.
    std::cout.flush();
    saved_ = ::dup(1);
    // O_APPEND puts each write at the current end of the file. Without it, output would overwrite
    // what log() had added to the same file through its own descriptor.
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
    ::dup2(fd, 1);
    ::close(fd);
  }
  ~StdoutToFile() {
    // Flushed while descriptor 1 is still the file; later the buffered text would go to the
    // restored output.
    std::cout.flush();
    ::dup2(saved_, 1);
    ::close(saved_);
  }

 private:
  int saved_ = -1;
};

TEST_F(LogTest, NoticeWithoutNoticeBoxIsLoggedFirstThenPrinted) {
  // StdoutToFile opens the log file before log() runs, and open(2) creates no directories.
  fs::create_directories(paths().state_dir);
  {
    // Standard output appends to the log file itself, so the order of the two writes shows.
    StdoutToFile redirect(paths().log_file);
    notify_user(paths(), "标题", "第一段\n\n第二段");
  }
  // Read only after the inner block: the end of redirect is what flushes std::cout into the file.
  std::string text = slurp(paths().log_file);
  EXPECT_TRUE(std::regex_match(text, std::regex(kStamp + "标题: 第一段\n\n第二段\n标题\n第一段\n\n第二段\n"))) << text;
}

TEST_F(LogTest, NoticeStillReachesStandardOutputWhenTheLogCannotBeWritten) {
  write_file(paths().state_dir, "not a directory");
  TempDir out;
  {
    StdoutToFile redirect(out.path() / "stdout");
    notify_user(paths(), "t", "m");
  }
  EXPECT_EQ(slurp(out.path() / "stdout"), "t\nm\n");
}

TEST(RemovePath, RemovesTreesFilesAndNothing) {
  TempDir dir;
  const fs::path tree = dir.path() / "tree";
  write_file(tree / "a" / "b" / "c.txt", "c");
  write_file(tree / "d.txt", "d");
  const fs::path file = dir.path() / "file.txt";
  write_file(file, "f");
  const fs::path kept = dir.path() / "kept";
  write_file(kept / "inside.txt", "stays");
  const fs::path link = dir.path() / "link";
  fs::create_directory_symlink(kept, link);

  remove_path(tree);
  remove_path(file);
  remove_path(link);  // the link goes, not what it points to
  EXPECT_NO_THROW(remove_path(dir.path() / "never-existed"));
  EXPECT_NO_THROW(remove_path(file / "below-a-file"));

  EXPECT_FALSE(fs::exists(tree));
  EXPECT_FALSE(fs::exists(file));
  // symlink_status looks at the link itself. A plain exists(link) follows it and would also be
  // false for a link left dangling.
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_EQ(slurp(kept / "inside.txt"), "stays");
}

TEST(RemovePath, FailureIsAnIoError) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not stop the superuser";
  TempDir dir;
  const fs::path locked = dir.path() / "locked";
  write_file(locked / "file.txt", "x");
  // Removing a name needs write permission on its directory, not on the file, so the directory is
  // what gets locked.
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_THROW(remove_path(locked / "file.txt"), IoError);
  // Gives the permissions back so that the temporary directory can be deleted.
  fs::permissions(locked, fs::perms::owner_all);
}

TEST(InstallPaths, AreDerivedFromTheRoot) {
  TempDir dir;
  // The empty last part adds a trailing separator. Paths with and without one compare unequal, so
  // the check of p.root shows that it is dropped.
  const InstallPaths p = install_paths_at(dir.path() / "BrelliumCalc" / "");
  const fs::path root = dir.path() / "BrelliumCalc";
  EXPECT_EQ(p.root, root);
  EXPECT_EQ(p.version_file, root / "version.json");
  EXPECT_EQ(p.run_app, root / "run_app.py");
  EXPECT_EQ(p.state_dir, root / ".launcher");
  EXPECT_EQ(p.download_dir, root / ".launcher" / "downloads");
  EXPECT_EQ(p.staging_dir, root / ".launcher" / "staging");
  EXPECT_EQ(p.backup_dir, root / ".launcher" / "backups");
  EXPECT_EQ(p.log_file, root / ".launcher" / "launcher.log");
  EXPECT_EQ(p.diagnostics_file, root / ".launcher" / "diagnostics.json");
}

}  // namespace
}  // namespace brellium
