#include "launcher/update_check/version.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "launcher/base/errors.h"
#include "launcher/base/install_paths.h"
#include "launcher/update_check/unicode_digits.h"
#include "tests/support/temp_dir.h"

namespace brellium {
namespace {

using testing::TempDir;
using testing::write_file;

TEST(VersionOrdering, ParsesPiecesByDigitsOfAnyScript) {
  struct Case {
    std::string text;
    VersionValue value;
  } cases[] = {
      {"1.0.68", {"1", "0", "68"}},
      {"v2", {"2"}},
      {"2-beta3", {"23"}},
      {"", {"0"}},
      {"abc", {"0"}},
      {"1..2", {"1", "0", "2"}},
      {"1.0.68rc1", {"1", "0", "681"}},
      {"007.01", {"7", "1"}},
      {"\u0661\u0662", {"12"}},               // Arabic-Indic digits
      {"\uFF11.\u0968", {"1", "2"}},          // full-width one, Devanagari two
      {"\U0001D7D8\U0001D7DC", {"4"}},        // mathematical double-struck zero and four
      {"1\u00B2.3", {"1", "3"}},              // superscript two is not a decimal digit
      {"\U00011F51.\U0001E4F9", {"1", "9"}},  // Kawi one, Nag Mundari nine (new in Unicode 15.0)
      {"\u2460.\u00BD", {"0", "0"}},          // circled one and one half neither
      {"99999999999999999999999999", {"99999999999999999999999999"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.value) << c.text;
}

TEST(VersionOrdering, ComparesByNumericValue) {
  struct Case {
    std::string left, right;
    int order;
  } cases[] = {
      {"1.0", "1.0.0", 0},
      {"1.0.68", "1.0.100", -1},
      {"1.10", "1.9", 1},
      {"1.01", "1.1", 0},
      {"9999999999999999999999999", "999999999999999999999999", 1},
      {"1.0.68rc1", "1.0.68", 1},
      {"", "0.0.0", 0},
      {"abc", "0.0.1", -1},
      {"\u0661.\u0660.\u0666\u0668", "1.0.68", 0},
      {"2.0", "10.0", -1},
      {"1.0.0.1", "1", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare_versions(c.left, c.right), c.order) << c.left << " vs " << c.right;
    EXPECT_EQ(compare_versions(c.right, c.left), -c.order) << c.right << " vs " << c.left;
  }
}

TEST(VersionOrdering, DigitTableCoversEveryRunAndNothingBeside) {
  EXPECT_EQ(unicode_digit_value(U'0'), 0);
  EXPECT_EQ(unicode_digit_value(U'9'), 9);
  EXPECT_EQ(unicode_digit_value(U'/'), -1);
  EXPECT_EQ(unicode_digit_value(U':'), -1);
  EXPECT_EQ(unicode_digit_value(0x0669), 9);
  EXPECT_EQ(unicode_digit_value(0x066A), -1);
  EXPECT_EQ(unicode_digit_value(0x1FBF9), 9);
  EXPECT_EQ(unicode_digit_value(0x1FBFA), -1);
  EXPECT_EQ(unicode_digit_value(0x10FFFF), -1);
  // The packaged interpreter (Python 3.13) knows Unicode 15.0: Kawi and Nag Mundari digits.
  EXPECT_STREQ(UNICODE_DIGITS_VERSION, "15.0.0");
  EXPECT_EQ(unicode_digit_value(0x11F50), 0);
  EXPECT_EQ(unicode_digit_value(0x11F59), 9);
  EXPECT_EQ(unicode_digit_value(0x11F5A), -1);
  EXPECT_EQ(unicode_digit_value(0x1E4F0), 0);
  EXPECT_EQ(unicode_digit_value(0x1E4F9), 9);
}

class LocalVersionFile : public ::testing::Test {
 protected:
  TempDir dir_;
  InstallPaths paths_ = install_paths_at(dir_.path());
};

TEST_F(LocalVersionFile, ReadsWithOrWithoutByteOrderMark) {
  write_file(paths_.version_file, "\xEF\xBB\xBF{\"version\": \"1.0.68\", \"channel\": \"\xE6\xB5\x8B\"}");
  Record local = load_local_version(paths_);
  EXPECT_EQ(member_text(local, "version"), "1.0.68");
  EXPECT_EQ(member_text(local, "channel"), "\xE6\xB5\x8B");
  write_file(paths_.version_file, "{\"version\": 2}");
  EXPECT_EQ(member_text(load_local_version(paths_), "version"), "2");
}

// A key member written twice would read as its last copy, "" (no key): the file is refused as
// damaged instead. Other repeated members keep their last value.
TEST_F(LocalVersionFile, RepeatedSigningMembersAreRefused) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"update": {"public_key": "RWQ", "public_key": ""}})",
       "update.public_key is invalid: version.json names update.public_key more than once"},
      {R"({"update": {"public_key": "RWQ"}, "update": {}})",
       "update.public_key is invalid: version.json names update more than once"},
      {R"({"update": {"freshness_key": "RWQ", "freshness_key": null}})",
       "update.freshness_key is invalid: version.json names update.freshness_key more than once"},
  };
  for (const auto& [text, failure] : cases) {
    write_file(paths_.version_file, text);
    try {
      load_local_version(paths_);
      ADD_FAILURE() << text;
    } catch (const LauncherError& e) {
      EXPECT_STREQ(e.what(), failure);
    }
  }
  write_file(paths_.version_file, R"({"version": "1", "version": "2", "x": {"public_key": 1, "public_key": 2}})");
  EXPECT_EQ(member_text(load_local_version(paths_), "version"), "2");
}

TEST_F(LocalVersionFile, Failures) {
  try {
    load_local_version(paths_);
    FAIL();
  } catch (const LauncherError& e) {
    EXPECT_STREQ(e.what(), "version.json not found");
  }
  write_file(paths_.version_file, "[1, 2]");
  try {
    load_local_version(paths_);
    FAIL();
  } catch (const LauncherError& e) {
    EXPECT_STREQ(e.what(), "version.json is invalid");
  }
  for (std::string bad : {"", "{\"version\": ", "{\"v\": \"\xFF\"}"}) {
    write_file(paths_.version_file, bad);
    EXPECT_THROW(load_local_version(paths_), JsonError) << bad;
  }
  // A large file is refused before it is parsed (15 MiB of zeros in an array took 416 MiB and
  // 7 s per start); 1 MiB itself is still read.
  std::string big = "[" + std::string(1024 * 1024 - 2, ' ') + "]";
  write_file(paths_.version_file, big);
  EXPECT_THROW(load_local_version(paths_), LauncherError);  // "version.json is invalid": an array
  big.insert(1, " ");
  write_file(paths_.version_file, big);
  try {
    load_local_version(paths_);
    FAIL();
  } catch (const LauncherError& e) {
    EXPECT_STREQ(e.what(), "version.json is larger than 1 MiB");
  }
#ifndef _WIN32
  // A FIFO at the name (one fed endlessly, or one nobody writes to, which would block the start
  // for ever) is refused at once, without being opened for reading.
  std::filesystem::remove(paths_.version_file);
  ASSERT_EQ(mkfifo(paths_.version_file.c_str(), 0600), 0);
  try {
    load_local_version(paths_);
    ADD_FAILURE();
  } catch (const IoError& e) {
    EXPECT_NE(std::string(e.what()).find(": not a regular file"), std::string::npos) << e.what();
  }
#endif
}

// A version file that cannot be read is an I/O failure naming the system's reason, not a JSON
// failure about an empty text.
TEST_F(LocalVersionFile, UnreadableFileIsAnIoFailureWithTheSystemsReason) {
#ifdef _WIN32
  GTEST_SKIP() << "the reasons below are POSIX texts (and /proc exists only there)";
#endif
  const auto& file = paths_.version_file;
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[&] { std::filesystem::create_directory(file); }, "not a regular file"},
      // Reading the first bytes of the process's own memory file fails with EIO.
      {[&] { std::filesystem::create_symlink("/proc/self/mem", file); }, "Input/output error"},
  };
  for (const auto& [make, reason] : cases) {
    std::filesystem::remove(file);
    make();
    try {
      load_local_version(paths_);
      ADD_FAILURE() << reason;
    } catch (const IoError& e) {
      EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace brellium
