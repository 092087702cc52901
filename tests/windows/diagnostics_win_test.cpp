// The diagnostics record on Windows: CR LF line ends, doubled backslashes in paths, Chinese text
// unescaped, and the expected install root found under LOCALAPPDATA whatever the letter case.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>

#include "launcher/base/install_paths.h"
#include "launcher/base/platform.h"
#include "launcher/base/text.h"
#include "launcher/diagnostics/diagnostics.h"
#include "tests/support/temp_dir.h"

namespace brellium {
namespace {

namespace fs = std::filesystem;

// Sets LOCALAPPDATA for one test and puts the previous value back.
class LocalAppData {
 public:
  explicit LocalAppData(const std::wstring& value) {
    // Windows limits a variable to 32767 characters, so the value fits and n is its length, not
    // the size of a larger buffer to ask for.
    wchar_t buffer[32768];
    DWORD n = GetEnvironmentVariableW(L"LOCALAPPDATA", buffer, 32768);
    // The length is 0 for an unset variable and for an empty one; the destructor removes the
    // variable in both cases.
    had_ = n != 0;
    old_.assign(buffer, n);
    SetEnvironmentVariableW(L"LOCALAPPDATA", value.c_str());
  }
  ~LocalAppData() { SetEnvironmentVariableW(L"LOCALAPPDATA", had_ ? old_.c_str() : nullptr); }

 private:
  bool had_;
  std::wstring old_;
};

std::wstring upper(std::wstring s) {
  // Only ASCII letters change. The check also keeps toupper within the range it is defined for, so
  // a Chinese character in the path passes through as it is.
  std::transform(s.begin(), s.end(), s.begin(), [](wchar_t c) { return c < 128 ? std::toupper(c) : c; });
  return s;
}

TEST(ExpectedInstallRootWin, MatchesTheLocalAppDataFolderWhateverTheLetterCase) {
  testing::TempDir dir;
  fs::path local = fs::canonical(dir.path()) / "AppData" / "Local";
  fs::create_directories(local / "BrelliumCalc");
  // This folder exists, so its false result below comes from its name and not from a missing
  // directory.
  fs::create_directories(local / "Elsewhere");
  LocalAppData env(local.wstring());

  struct Case {
    fs::path root;
    bool expected;
  };
  // The true cases vary the letter case and add a trailing "."; "BrelliumCalc2" shows that sharing
  // a prefix is not enough.
  const Case cases[] = {
      {local / "BrelliumCalc", true},       {fs::path(upper(local.wstring())) / "BRELLIUMCALC", true},
      {local / "brelliumcalc" / ".", true}, {local / "Elsewhere", false},
      {local / "BrelliumCalc2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(path_to_utf8(c.root));
    EXPECT_EQ(is_expected_install_root(install_paths_at(c.root)), c.expected);
  }
  // Has to stop the test here, as the next line dereferences the optional.
  ASSERT_TRUE(expected_install_root().has_value());
  EXPECT_EQ(expected_install_root()->wstring(), local.wstring() + L"\\BrelliumCalc");
}

TEST(ExpectedInstallRootWin, NoneWhenLocalAppDataIsEmpty) {
  LocalAppData env(L"");
  testing::TempDir dir;
  EXPECT_FALSE(expected_install_root().has_value());
  // With no expected root to compare against, even an unrelated temporary folder counts as
  // expected.
  EXPECT_TRUE(is_expected_install_root(install_paths_at(dir.path())));
}

TEST(DiagnosticsWin, RecordUsesCarriageReturnLineFeedsAndWindowsPaths) {
  testing::TempDir dir;
  fs::path local = fs::canonical(dir.path());
  LocalAppData env(local.wstring());
  fs::create_directories(local / "BRELLIUMCALC");
  const InstallPaths paths = install_paths_at(local / "BRELLIUMCALC");
  // The file starts with a UTF-8 byte order mark, which the reader has to skip for the version to
  // show up in the record below.
  testing::write_file(paths.version_file, "\xEF\xBB\xBF{\"version\": \"1.0.70\", \"ui_engine\": \"html\"}");

  write_diagnostics(paths, RunMode::development, {{"update_stage", "failed"}, {"last_error", "下载失败: C:\\x"}});

  std::string bytes = testing::slurp(paths.diagnostics_file);
  // Searching backwards from position 0 can match only at the start. Stopping on a mismatch also
  // means that the substr below has at least three bytes to take.
  ASSERT_EQ(bytes.rfind("{\r\n  \"timestamp\": \"", 0), 0u) << bytes;
  EXPECT_EQ(bytes.substr(bytes.size() - 3), "}\r\n");
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\n') {
      ASSERT_TRUE(i > 0 && bytes[i - 1] == '\r') << "bare line feed at " << i;
    }
  }
  std::string root_json = path_to_utf8(paths.root);
  std::string escaped;
  // Doubles each backslash as JSON does, so C:\a is looked for as C:\\a.
  for (char c : root_json) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
  EXPECT_NE(bytes.find("  \"root\": \"" + escaped + "\",\r\n"), std::string::npos) << bytes;
  EXPECT_NE(bytes.find("  \"is_expected_install_root\": true,\r\n"), std::string::npos) << bytes;
  // One search across two lines also fixes their order: ui_engine comes directly after
  // local_version.
  EXPECT_NE(bytes.find("  \"local_version\": \"1.0.70\",\r\n  \"ui_engine\": \"html\",\r\n"), std::string::npos);
  // The closing brace in the pattern makes last_error the final field. The single backslash passed
  // in as C:\x must be two in the file.
  EXPECT_NE(bytes.find("  \"last_error\": \"下载失败: C:\\\\x\"\r\n}"), std::string::npos) << bytes;
}

}  // namespace
}  // namespace brellium
