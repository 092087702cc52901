/*
 * Checks the diagnostics record byte for byte, its behaviour when reading or writing fails, and
 * the rules for the expected install root. The record tests share a fixture that lays out an
 * installation in a temporary directory, write a version file there, call write_diagnostics and
 * read back the record and the log. The install root tests call the building blocks with the
 * platform and letter-case rules passed in, so the Windows rules run on other systems too. The
 * file uses POSIX calls such as stat and mkfifo directly.
 */
#include "launcher/diagnostics/diagnostics.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <regex>

#include "launcher/base/install_paths.h"
#include "launcher/base/platform.h"
#include "tests/support/temp_dir.h"

namespace brellium {
namespace {

using testing::slurp;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

// Gives each test its own installation directory, in packaged mode unless the test changes mode_.
// root_ must stay declared before paths_, because members are initialised in that order and paths_
// is built from root_.path().
class Diagnostics : public ::testing::Test {
 protected:
  const InstallPaths& paths() const { return paths_; }

  // The written record's timestamp, checked for its form.
  std::string timestamp_of(const std::string& text) {
    std::smatch m;
    // A mismatch is recorded without ending the test. The caller then gets "" and its comparison
    // of the whole text fails as well, which shows the full record.
    EXPECT_TRUE(
        std::regex_search(text, m, std::regex("\"timestamp\": \"(\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2})\"")))
        << text;
    return m.size() > 1 ? m[1].str() : "";
  }

  TempDir root_;
  InstallPaths paths_ = install_paths_at(root_.path());
  RunMode mode_ = RunMode::packaged;
};

// The comparison covers member order, indentation, escaping and the final line feed. Only the
// timestamp is taken from the output, since it changes with each run.
TEST_F(Diagnostics, WritesTheExactLayout) {
  // The leading bytes are a UTF-8 byte-order mark, which the reader has to accept. The "auth"
  // member must not turn up in the record, which takes only the version and ui_engine from this
  // file.
  write_file(
      paths().version_file,
      "\xEF\xBB\xBF{\"version\": \"1.0.68\", \"ui_engine\": \"html\", \"auth\": {\"server_url\": \"http://h\"}}");
  // "root" has the name of a base member, so its value changes but its place, second in the
  // record, does not. The last_error text mixes Chinese, quotation marks, a backslash, a tab and a
  // line feed: the Chinese stays as it is and the others are escaped.
  write_diagnostics(paths(), mode_,
                    {{"update_stage", "preflight_failed"},
                     {"last_error", "无法连接 \"服务器\" C:\\temp\tx\n"},
                     {"root", "replaced in place"},
                     {"count", 3}});
  std::string text = slurp(paths().diagnostics_file);
  std::string expected =
      "{\n"
      "  \"timestamp\": \"" +
      timestamp_of(text) +
      "\",\n"
      "  \"root\": \"replaced in place\",\n"
      "  \"executable\": \"" +
      platform::executable_path().string() +
      "\",\n"
      "  \"frozen\": true,\n"
      "  \"expected_install_root\": \"\",\n"
      "  \"is_expected_install_root\": true,\n"
      "  \"local_version\": \"1.0.68\",\n"
      "  \"ui_engine\": \"html\",\n"
      "  \"update_stage\": \"preflight_failed\",\n"
      "  \"last_error\": \"无法连接 \\\"服务器\\\" C:\\\\temp\\tx\\n\",\n"
      "  \"count\": 3\n"
      "}\n";
  EXPECT_EQ(text, expected);
}

TEST_F(Diagnostics, MissingOrNonObjectVersionFileGivesEmptyVersionMembers) {
  mode_ = RunMode::development;
  // An empty string stands for no version file, the array for JSON that is not an object, and the
  // last for a version that is a number, not text. All three must give "" for both version
  // members.
  for (std::string content : {std::string(), std::string("[\"1.0.68\"]"), std::string("{\"version\": 0}")}) {
    if (content.empty())
      fs::remove(paths().version_file);
    else
      write_file(paths().version_file, content);
    write_diagnostics(paths(), mode_, {{"update_stage", "checked"}, {"update_required", false}});
    std::string text = slurp(paths().diagnostics_file);
    std::string root = paths().root.string();
    std::string python;
    // Development mode records the interpreter with its links resolved, so the expected path is
    // made canonical too. Without a python3 on the search path both sides are "".
    if (auto found = platform::find_program_on_path("python3")) python = fs::canonical(*found).string();
    EXPECT_EQ(text,
              "{\n"
              "  \"timestamp\": \"" +
                  timestamp_of(text) +
                  "\",\n"
                  "  \"root\": \"" +
                  root +
                  "\",\n"
                  "  \"executable\": \"" +
                  python +
                  "\",\n"
                  "  \"frozen\": false,\n"
                  "  \"expected_install_root\": \"\",\n"
                  "  \"is_expected_install_root\": true,\n"
                  "  \"local_version\": \"\",\n"
                  "  \"ui_engine\": \"\",\n"
                  "  \"update_stage\": \"checked\",\n"
                  "  \"update_required\": false\n"
                  "}\n")
        << content;
  }
}

TEST_F(Diagnostics, RewritesInPlaceAndSkipsWithALogLineOnFailure) {
  write_file(paths().version_file, "{\"version\": \"1.0.68\"}");
  write_diagnostics(paths(), mode_, {{"update_stage", "failed"}, {"last_error", "first"}});
  struct stat before {};
  ASSERT_EQ(::stat(paths().diagnostics_file.c_str(), &before), 0);
  write_diagnostics(paths(), mode_, {{"update_stage", "checked"}});
  struct stat after {};
  ASSERT_EQ(::stat(paths().diagnostics_file.c_str(), &after), 0);
  // The same inode number shows that the second write reused the file and did not rename a new one
  // over it.
  EXPECT_EQ(before.st_ino, after.st_ino);
  std::string good = slurp(paths().diagnostics_file);
  // The first record held last_error and the second call did not pass it, so nothing of an earlier
  // record may carry over.
  EXPECT_EQ(good.find("last_error"), std::string::npos);

  // A version file that is not valid JSON stops the write; the previous record stays.
  write_file(paths().version_file, "{\"version\": ");
  write_diagnostics(paths(), mode_, {{"update_stage", "failed"}, {"last_error", "second"}});
  EXPECT_EQ(slurp(paths().diagnostics_file), good);
  std::string log_text = slurp(paths().log_file);
  EXPECT_NE(log_text.find("] Diagnostics write skipped: "), std::string::npos) << log_text;

  // An unwritable record (here a directory in its place) is skipped the same way, without throwing.
  write_file(paths().version_file, "{}");
  // The version file is valid again, so the failure now has to come from the write and not from
  // the read before it.
  fs::remove(paths().diagnostics_file);
  fs::create_directories(paths().diagnostics_file);
  EXPECT_NO_THROW(write_diagnostics(paths(), mode_, {{"update_stage", "checked"}}));
  log_text = slurp(paths().log_file);
  // One line for each of the two skipped writes; the successful writes before them logged nothing.
  EXPECT_EQ(std::count(log_text.begin(), log_text.end(), '\n'), 2) << log_text;
  // The log still holds the earlier skip line, but that one came from the JSON error, so the
  // longer text can match only the new line.
  EXPECT_NE(log_text.rfind("] Diagnostics write skipped: cannot create"), std::string::npos) << log_text;

  // A FIFO planted at the record's name would hang every start: it holds no data, so it is
  // removed (logged) and the record written.
  fs::remove(paths().diagnostics_file);
  // Nothing reads from this FIFO, so a write that opened it would block and the test would hang
  // here, not fail.
  ASSERT_EQ(::mkfifo(paths().diagnostics_file.c_str(), 0600), 0);
  write_diagnostics(paths(), mode_, {{"update_stage", "after the fifo"}});
  EXPECT_NE(slurp(paths().diagnostics_file).find("after the fifo"), std::string::npos);
  EXPECT_NE(slurp(paths().log_file).find("] Removed an entry of the wrong kind: " + paths().diagnostics_file.string()),
            std::string::npos);
}

// The first part passes the platform in as a flag; the second sets the real variable and asks the
// running system.
TEST(InstallRoot, ExpectedRootExistsOnlyOnWindowsWithLocalAppData) {
  EXPECT_FALSE(expected_install_root_for(false, "/home/a/AppData/Local").has_value());
  EXPECT_FALSE(expected_install_root_for(true, "").has_value());
  EXPECT_EQ(expected_install_root_for(true, "/home/a/Local").value(), fs::path("/home/a/Local/BrelliumCalc"));

  // Off Windows the variable changes nothing.
  ::setenv("LOCALAPPDATA", "/nonexistent/Local", 1);
  TempDir root;
  EXPECT_EQ(expected_install_root().has_value(), platform::is_windows());
  // Without an expected root there is nothing to compare, so an arbitrary temporary directory
  // counts as the right place.
  EXPECT_TRUE(is_expected_install_root(install_paths_at(root.path())));
  ::unsetenv("LOCALAPPDATA");
}

// Each row gives two paths, whether case is ignored and the expected answer. The rows cover a
// symbolic link, a "." with a trailing separator, a parent directory, and a path that does not
// exist on either side.
TEST(InstallRoot, ComparisonFollowsLinksAndIgnoresCaseOnlyWhenAsked) {
  TempDir dir;
  fs::path real = dir.path() / "Local" / "BrelliumCalc";
  fs::create_directories(real);
  fs::create_directory_symlink(real, dir.path() / "link");
  // This spelling is never created, so on a case-sensitive file system it resolves only as text
  // and equals the real directory only once case is folded.
  fs::path upper = dir.path() / "Local" / "BRELLIUMCALC";
  struct Case {
    fs::path root, expected;
    bool ignore_case, same;
  } cases[] = {
      {real, real, false, true},
      {dir.path() / "link", real, false, true},
      {dir.path() / "Local" / "." / "BrelliumCalc" / "", real, false, true},
      {upper, real, true, true},
      {upper, real, false, false},
      {dir.path() / "Local", real, true, false},
      {dir.path() / "missing" / "BrelliumCalc", dir.path() / "missing" / "BrelliumCalc", false, true},
  };
  for (const auto& c : cases) EXPECT_EQ(same_install_root(c.root, c.expected, c.ignore_case), c.same) << c.root;
}

}  // namespace
}  // namespace brellium
