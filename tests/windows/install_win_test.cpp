// Installation on a Windows file system: Chinese item names, the running executable left out by
// its exact file name, a file held open by another program, and the package name rules against
// a real resolved Windows directory.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "launcher/base/errors.h"
#include "launcher/base/install_paths.h"
#include "launcher/base/platform.h"
#include "launcher/install/install_limits.h"
#include "launcher/install/install_package.h"
#include "launcher/install/member_names.h"
#include "tests/support/temp_dir.h"
#include "tests/windows/self_process.h"

namespace brellium {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::write_file;

// A path from UTF-8 text (a narrow string does not mean UTF-8 to a Windows path).
fs::path u8(const fs::path& base, std::string_view text) {
  return base / fs::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

std::string utf8_of(const fs::path& path) {
  auto text = path.u8string();
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

// Windows file names ignore letter case: started as Brellium_Launcher.exe, the running launcher is
// still the managed brellium_launcher.exe and is never backed up or replaced. Another name is not.
TEST(ManagedItemsWin, TheRunningExecutableIsLeftOutWhateverItsLetterCase) {
  testing::TempDir dir;
  struct Case {
    const char* file_name;
    bool launcher_installed;
  };
  const Case cases[] = {
      {"brellium_launcher.exe", false}, {"Brellium_Launcher.exe", false}, {"brellium_launcher2.exe", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file_name);
    fs::path folder = dir.path() / std::to_string(&c - cases);
    fs::create_directories(folder);
    fs::path copy = folder / c.file_name;
    ASSERT_TRUE(CopyFileW(windows_testing::self_path().c_str(), copy.c_str(), FALSE));
    auto outcome = windows_testing::run_program_role(copy.wstring(), "managed-items", {folder.string()});
    ASSERT_EQ(outcome.exit_status, 0) << outcome.output;
    std::string expected = "brellium_app|资料|validation|run_app.py|version.json|README_PYTHON.md|launcher.py|";
    expected += c.launcher_installed ? "brellium_launcher.exe|" : "";
    expected += "START_WINDOWS.bat|TEST_INSTRUCTIONS.txt";
    EXPECT_EQ(outcome.output, expected);
  }
}

// The backup copies a file the launcher has loaded instead of linking it (Windows deletes no name
// of a loaded module, so a link would keep the backup from being removed): the test program and kernel32.dll
// are loaded modules, a copy of the program elsewhere, a plain file and a folder are not.
TEST(LoadedModulesWin, OnlyTheFilesOfLoadedModulesCount) {
  testing::TempDir dir;
  wchar_t system[MAX_PATH];
  ASSERT_GT(GetSystemDirectoryW(system, MAX_PATH), 0u);
  const fs::path copy = dir.path() / "brellium_windows_tests.exe";
  ASSERT_TRUE(CopyFileW(windows_testing::self_path().c_str(), copy.c_str(), FALSE));
  write_file(dir.path() / "tcl86.dll", "MZ");
  EXPECT_TRUE(platform::is_loaded_module(platform::executable_path()));
  EXPECT_TRUE(platform::is_loaded_module(fs::path(system) / "KERNEL32.DLL"));
  EXPECT_FALSE(platform::is_loaded_module(copy));
  EXPECT_FALSE(platform::is_loaded_module(dir.path() / "tcl86.dll"));
  EXPECT_FALSE(platform::is_loaded_module(dir.path()));
}

class InstallWin : public ::testing::Test {
 protected:
  // Packaged: running as brellium_windows_tests.exe, nothing is left out.
  UpdateContext context() const { return {paths, RunMode::packaged, no_progress(), Env::standard()}; }

  testing::TempDir root_dir;
  testing::TempDir package_dir;
  InstallPaths paths = install_paths_at(root_dir.path());
  fs::path root = paths.root;
};

TEST_F(InstallWin, ReplacesChineseNamedItemsAndKeepsWhatThePackageLacks) {
  write_file(root / "brellium_app" / "old.py", "old");
  write_file(root / "run_app.py", "old entry");
  write_file(u8(u8(root, "资料"), "旧.txt"), "old materials");
  write_file(u8(root, "validation") / "keep.txt", "kept validation");
  write_file(u8(root, "用户文件.txt"), "user");
  write_file(root / "launcher_debug.log", "obsolete");
  const fs::path& pkg = package_dir.path();
  write_file(pkg / "brellium_app" / "new.py", "new");
  write_file(pkg / "run_app.py", "new entry");
  write_file(u8(u8(pkg, "资料"), "新.txt"), "new materials");

  install_package(pkg, "1.2.0", context());

  EXPECT_FALSE(fs::exists(root / "brellium_app" / "old.py"));
  EXPECT_EQ(slurp(root / "brellium_app" / "new.py"), "new");
  EXPECT_EQ(slurp(root / "run_app.py"), "new entry");
  EXPECT_EQ(slurp(u8(u8(root, "资料"), "新.txt")), "new materials");
  EXPECT_FALSE(fs::exists(u8(u8(root, "资料"), "旧.txt")));
  EXPECT_EQ(slurp(root / "validation" / "keep.txt"), "kept validation");
  EXPECT_EQ(slurp(u8(root, "用户文件.txt")), "user");
  EXPECT_FALSE(fs::exists(root / "launcher_debug.log"));
  // The names on disk are the Chinese names themselves, not their UTF-8 bytes read as Latin-1.
  for (const auto& entry : fs::directory_iterator(root)) {
    for (wchar_t c : entry.path().filename().wstring()) EXPECT_FALSE(c >= 0x80 && c < 0x100) << utf8_of(entry.path());
  }
  // The backup holds the previous items under their own names.
  auto backups = fs::directory_iterator(paths.backup_dir);
  ASSERT_NE(backups, fs::directory_iterator());
  fs::path backup = backups->path();
  EXPECT_EQ(slurp(u8(u8(backup, "资料"), "旧.txt")), "old materials");
  EXPECT_EQ(slurp(backup / "brellium_app" / "old.py"), "old");
  std::string logged = slurp(paths.log_file);
  EXPECT_NE(logged.find("] Removed obsolete startup item: launcher_debug.log\r\n"), std::string::npos) << logged;
}

TEST_F(InstallWin, AFileHeldOpenByAnotherProgramFailsTheInstallAndTheEarlierItemsComeBack) {
  write_file(root / "brellium_app" / "old.py", "old");
  write_file(root / "run_app.py", "old entry");
  write_file(root / "START_WINDOWS.bat", "old script");
  const fs::path& pkg = package_dir.path();
  write_file(pkg / "brellium_app" / "new.py", "new");
  write_file(pkg / "run_app.py", "new entry");
  write_file(pkg / "START_WINDOWS.bat", "new script");

  // Open without sharing, as an editor or a running script might: it can be neither deleted nor
  // replaced while the handle is open.
  HANDLE held = CreateFileW((root / "START_WINDOWS.bat").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_THROW(install_package(pkg, "1.2.0", context()), IoError);
  CloseHandle(held);

  // Restoration runs in item order: the items before the held file are back as they were.
  EXPECT_EQ(slurp(root / "brellium_app" / "old.py"), "old");
  EXPECT_FALSE(fs::exists(root / "brellium_app" / "new.py"));
  EXPECT_EQ(slurp(root / "run_app.py"), "old entry");
  EXPECT_EQ(slurp(root / "START_WINDOWS.bat"), "old script");
}

// A package made by Python's zipfile whose client folder and files are named in other letter cases
// ("Client/Version.json", "client/RUN_APP.PY", "Client/brellium_launcher.exe", "CLIENT/Lib/os.py"),
// as Windows unpacks them into one folder the installation finds.
const unsigned char MIXED_CASE_ZIP[] = {
    0x50, 0x4b, 0x03, 0x04, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0f, 0x10, 0x24, 0x5e, 0xc9, 0x39, 0x63, 0xac, 0x12,
    0x00, 0x00, 0x00, 0x12, 0x00, 0x00, 0x00, 0x13, 0x00, 0x00, 0x00, 0x43, 0x6c, 0x69, 0x65, 0x6e, 0x74, 0x2f, 0x56,
    0x65, 0x72, 0x73, 0x69, 0x6f, 0x6e, 0x2e, 0x6a, 0x73, 0x6f, 0x6e, 0x7b, 0x22, 0x76, 0x65, 0x72, 0x73, 0x69, 0x6f,
    0x6e, 0x22, 0x3a, 0x20, 0x22, 0x31, 0x2e, 0x31, 0x22, 0x7d, 0x50, 0x4b, 0x03, 0x04, 0x14, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x0f, 0x10, 0x24, 0x5e, 0xd9, 0xc0, 0x22, 0x34, 0x07, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x11, 0x00,
    0x00, 0x00, 0x63, 0x6c, 0x69, 0x65, 0x6e, 0x74, 0x2f, 0x52, 0x55, 0x4e, 0x5f, 0x41, 0x50, 0x50, 0x2e, 0x50, 0x59,
    0x70, 0x72, 0x69, 0x6e, 0x74, 0x28, 0x29, 0x50, 0x4b, 0x03, 0x04, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0f, 0x10,
    0x24, 0x5e, 0x3d, 0xb5, 0xef, 0x13, 0x0c, 0x00, 0x00, 0x00, 0x0c, 0x00, 0x00, 0x00, 0x1c, 0x00, 0x00, 0x00, 0x43,
    0x6c, 0x69, 0x65, 0x6e, 0x74, 0x2f, 0x62, 0x72, 0x65, 0x6c, 0x6c, 0x69, 0x75, 0x6d, 0x5f, 0x6c, 0x61, 0x75, 0x6e,
    0x63, 0x68, 0x65, 0x72, 0x2e, 0x65, 0x78, 0x65, 0x6e, 0x65, 0x77, 0x20, 0x6c, 0x61, 0x75, 0x6e, 0x63, 0x68, 0x65,
    0x72, 0x50, 0x4b, 0x03, 0x04, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0f, 0x10, 0x24, 0x5e, 0x45, 0x44, 0xe3, 0x6b,
    0x03, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x43, 0x4c, 0x49, 0x45, 0x4e, 0x54, 0x2f,
    0x4c, 0x69, 0x62, 0x2f, 0x6f, 0x73, 0x2e, 0x70, 0x79, 0x6e, 0x65, 0x77, 0x50, 0x4b, 0x01, 0x02, 0x14, 0x03, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x0f, 0x10, 0x24, 0x5e, 0xc9, 0x39, 0x63, 0xac, 0x12, 0x00, 0x00, 0x00, 0x12, 0x00,
    0x00, 0x00, 0x13, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x01, 0x00, 0x00, 0x00,
    0x00, 0x43, 0x6c, 0x69, 0x65, 0x6e, 0x74, 0x2f, 0x56, 0x65, 0x72, 0x73, 0x69, 0x6f, 0x6e, 0x2e, 0x6a, 0x73, 0x6f,
    0x6e, 0x50, 0x4b, 0x01, 0x02, 0x14, 0x03, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0f, 0x10, 0x24, 0x5e, 0xd9, 0xc0,
    0x22, 0x34, 0x07, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x80, 0x01, 0x43, 0x00, 0x00, 0x00, 0x63, 0x6c, 0x69, 0x65, 0x6e, 0x74, 0x2f, 0x52, 0x55, 0x4e,
    0x5f, 0x41, 0x50, 0x50, 0x2e, 0x50, 0x59, 0x50, 0x4b, 0x01, 0x02, 0x14, 0x03, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x0f, 0x10, 0x24, 0x5e, 0x3d, 0xb5, 0xef, 0x13, 0x0c, 0x00, 0x00, 0x00, 0x0c, 0x00, 0x00, 0x00, 0x1c, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x01, 0x79, 0x00, 0x00, 0x00, 0x43, 0x6c, 0x69, 0x65,
    0x6e, 0x74, 0x2f, 0x62, 0x72, 0x65, 0x6c, 0x6c, 0x69, 0x75, 0x6d, 0x5f, 0x6c, 0x61, 0x75, 0x6e, 0x63, 0x68, 0x65,
    0x72, 0x2e, 0x65, 0x78, 0x65, 0x50, 0x4b, 0x01, 0x02, 0x14, 0x03, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0f, 0x10,
    0x24, 0x5e, 0x45, 0x44, 0xe3, 0x6b, 0x03, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x01, 0xbf, 0x00, 0x00, 0x00, 0x43, 0x4c, 0x49, 0x45, 0x4e, 0x54,
    0x2f, 0x4c, 0x69, 0x62, 0x2f, 0x6f, 0x73, 0x2e, 0x70, 0x79, 0x50, 0x4b, 0x05, 0x06, 0x00, 0x00, 0x00, 0x00, 0x04,
    0x00, 0x04, 0x00, 0x08, 0x01, 0x00, 0x00, 0xf0, 0x00, 0x00, 0x00, 0x00, 0x00};

// The space check of a whole-client package finds its client tree as the file system does: the
// backup of the root's Lib, which the package replaces, is counted although no name is in the
// letter case the check looks for.
TEST_F(InstallWin, AWholeClientsSpaceNeedFindsItsClientTreeWhateverTheLetterCase) {
  const fs::path zip = package_dir.path() / "package.zip";
  write_file(zip, std::string(reinterpret_cast<const char*>(MIXED_CASE_ZIP), sizeof MIXED_CASE_ZIP));
  write_file(root / "version.json", R"({"version": "1.0"})");
  write_file(root / "run_app.py", "print()");
  write_file(root / "brellium_launcher.exe", "old launcher");
  write_file(root / "Lib" / "os.py", std::string(8000, 'o'));  // 2 blocks + the directory
  const SpaceNeed managed = space_needed(zip, context(), false);
  const SpaceNeed whole = space_needed(zip, context(), true);
  EXPECT_EQ(whole.backup, managed.backup + 3 * SPACE_BLOCK_SIZE);
}

TEST(MemberNamesWin, BackslashNamesCannotLeaveARealStagingDirectory) {
  testing::TempDir dir;
  fs::path staging = fs::canonical(dir.path()) / "staging";
  fs::create_directories(staging);
  const std::string root = utf8_of(fs::canonical(staging));
  ASSERT_EQ(native_name_style(), NameStyle::windows);
  struct Case {
    std::string name;
    bool inside;
  };
  const Case cases[] = {
      {"..\\evil.txt", false},   {"client\\..\\..\\evil.txt", false},  {root.substr(0, 2) + "\\evil.txt", false},
      {root + "\\ok.txt", true}, {"client\\brellium_app\\x.py", true}, {"资料\\说明.txt", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(member_name_stays_inside(root, c.name, native_name_style()), c.inside) << c.name;
  }
}

}  // namespace
}  // namespace brellium
