/*
 * Builds small package trees in temporary directories and checks which directory is picked as the
 * client root and which faults validation reports. Message texts are compared in full, so a change
 * of wording in the checks has to be made here as well. The files hold just enough to exist; only
 * version.json has content that matters.
 */
#include "launcher/install/package_check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "launcher/base/errors.h"
#include "tests/support/temp_dir.h"

namespace brellium {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// The first tree also has a subdirectory with its own version.json, to show that a match at the
// top wins before subdirectories are looked at. In the second, the loose README must not count
// against the single-directory rule.
TEST(FindPackageRoot, TopLevelOrSingleDirectory) {
  TempDir tmp;
  fs::path top = tmp.path() / "top";
  write_file(top / "version.json", "{}");
  write_file(top / "run_app.py", "");
  write_file(top / "nested" / "version.json", "{}");
  EXPECT_EQ(find_package_root(top), top);

  fs::path single = tmp.path() / "single";
  write_file(single / "README.txt", "loose file beside the client");
  write_file(single / "BrelliumCalc-1.2.0" / "version.json", "{}");
  write_file(single / "BrelliumCalc-1.2.0" / "run_app.py", "");
  EXPECT_EQ(find_package_root(single), single / "BrelliumCalc-1.2.0");
}

TEST(FindPackageRoot, RefusesAnythingElse) {
  TempDir tmp;
  fs::path two = tmp.path() / "two";
  // Directory "a" would pass alone; it is the second directory "b" that makes the choice ambiguous
  // and the tree refused.
  write_file(two / "a" / "version.json", "{}");
  write_file(two / "a" / "run_app.py", "");
  write_file(two / "b" / "x", "");
  fs::path incomplete = tmp.path() / "incomplete";
  // There is one directory as required, but it lacks run_app.py.
  write_file(incomplete / "client" / "version.json", "{}");
  fs::path empty = tmp.path() / "empty";
  fs::create_directories(empty);
  for (const fs::path& dir : {two, incomplete, empty}) {
    try {
      find_package_root(dir);
      ADD_FAILURE() << dir;
    } catch (const LauncherError& e) {
      EXPECT_STREQ(e.what(), "update package does not look like a client package");
    }
  }
}

TEST(ValidatePackage, MessagesForEachFault) {
  struct Case {
    const char* label;
    bool with_app, with_run_app, with_version;
    std::string version_json;
    std::string expected_version;
    std::string message;  // "" = accepted
  };
  // The rows follow the order of the checks: missing names are gathered into one message, then the
  // JSON type is tested, then the version. The byte-order mark row needs the JSON reader to accept
  // those three leading bytes.
  const Case cases[] = {
      {"complete", true, true, true, R"({"version": "1.2.0"})", "1.2.0", ""},
      {"byte-order mark", true, true, true, "\xEF\xBB\xBF{\"version\": \"1.2.0\"}", "1.2.0", ""},
      {"no expected version", true, true, true, R"({"version": "9.9"})", "", ""},
      {"two missing", false, false, true, "{}", "1.2.0", "update package is missing: brellium_app, run_app.py"},
      {"all missing", false, false, false, "", "1.2.0",
       "update package is missing: brellium_app, run_app.py, version.json"},
      {"newer", true, true, true, R"({"version": "1.2.1"})", "1.2.0",
       "update package version 1.2.1 does not match 1.2.0"},
      {"no version member", true, true, true, R"({"channel": "stable"})", "1.2.0",
       "update package version (missing) does not match 1.2.0"},
      {"array", true, true, true, R"(["1.2.0"])", "1.2.0", "update package version.json is not a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir tmp;
    if (c.with_app) fs::create_directories(tmp.path() / "brellium_app");
    if (c.with_run_app) write_file(tmp.path() / "run_app.py", "");
    if (c.with_version) write_file(tmp.path() / "version.json", c.version_json);
    if (c.message.empty()) {
      EXPECT_NO_THROW(validate_package(tmp.path(), c.expected_version));
      continue;
    }
    try {
      validate_package(tmp.path(), c.expected_version);
      ADD_FAILURE() << "no failure";
    } catch (const LauncherError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

// The texts are a cut-off object, a string holding the byte 0xFF, which is never valid in UTF-8,
// and an empty file. All three files exist, so the failure has to come from parsing and not from
// the missing-names check.
TEST(ValidatePackage, UnreadableVersionFileIsAJsonFailure) {
  for (const std::string text :
       {std::string("{\"version\": "), std::string("{\"version\": \"\xff\"}"), std::string()}) {
    TempDir tmp;
    fs::create_directories(tmp.path() / "brellium_app");
    write_file(tmp.path() / "run_app.py", "");
    write_file(tmp.path() / "version.json", text);
    EXPECT_THROW(validate_package(tmp.path(), "1.2.0"), JsonError) << text;
  }
}

}  // namespace
}  // namespace brellium
