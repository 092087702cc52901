/*
 * Checks LazyLibrary in two ways. The first test uses the class directly, with a soname that does
 * not exist and with the C library, and looks at the error type, the error text and the loaded()
 * state. The second starts the packaged launcher with a script that prints its mapped libraries,
 * runs the same script under the system's python3, and reports the names that only the launcher
 * has. The script and libraries_of() share the "lib: " line prefix, so the two must change
 * together.
 */
#include "launcher/lazy_link/lazy_library.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>

#include "launcher/base/errors.h"
#include "tests/support/run_process.h"
#include "tests/support/temp_dir.h"

namespace brellium {
namespace {

namespace fs = std::filesystem;

TEST(LazyLibrary, FailuresCarryTheCallersKindAndNameTheLibrary) {
  LazyLibrary<IoError> missing("libbrellium-missing.so.0", "the test library");
  try {
    missing.handle();
    FAIL() << "no failure";
  } catch (const IoError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("cannot load the test library: ", 0), 0u) << e.what();
    EXPECT_NE(std::string(e.what()).find("libbrellium-missing.so.0"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(missing.loaded());
  // The failed open stored no handle, so this call goes through dlopen again instead of finding a
  // remembered result.
  EXPECT_THROW(missing.function<void (*)()>("anything"), IoError);  // tried again, fails again

  // A second error type shows that the exception follows the template argument. libc.so.6 is
  // already mapped in the process, yet loaded() is false, since it tells only whether this object
  // has opened it.
  LazyLibrary<NetworkError> libc("libc.so.6", "the C library");
  EXPECT_FALSE(libc.loaded());
  const auto length = libc.function<decltype(&std::strlen)>("strlen");
  EXPECT_TRUE(libc.loaded());
  // Two characters of three UTF-8 bytes each make 6, which shows that the address found is the
  // working strlen.
  EXPECT_EQ(length("澈岚"), 6u);
  try {
    libc.function<void (*)()>("brellium_no_such_function");
    FAIL() << "no failure";
  } catch (const NetworkError& e) {
    EXPECT_STREQ(e.what(), "the C library (libc.so.6) lacks brellium_no_such_function");
  }
}

// The shared libraries mapped by a process running `script`, by file name.
std::set<std::string> libraries_of(const std::string& output) {
  std::set<std::string> names;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    // The prefix has five characters, so "lib: libc.so.6" gives "libc.so.6". Other output of the
    // process is ignored.
    if (line.rfind("lib: ", 0) == 0) names.insert(line.substr(5));
  }
  return names;
}

// A start of the packaged launcher without update passes maps no shared library beyond those
// the system's python3 maps for the same script, except the C++ runtime: the window toolkit,
// HTTP, ZIP and digest libraries are loaded only when used.
TEST(LazyLibrary, PackagedStartLoadsNoLibraryBeyondPython) {
  testing::TempDir tmp;
  const fs::path root = tmp.path() / "BrelliumCalc";
  fs::create_directories(root);
  fs::copy_file(fs::path(BRELLIUM_BIN_DIR) / "brellium_launcher", root / "brellium_launcher");
  // Takes the last field of each line in /proc/self/maps, keeps those containing ".so" and cuts
  // the directory off. The set removes repeats, as one library is mapped in several segments.
  testing::write_file(root / "run_app.py",
                      "names = {line.split()[-1].rsplit('/', 1)[-1] for line in open('/proc/self/maps')\n"
                      "         if '.so' in line.split()[-1]}\n"
                      "for name in sorted(names):\n"
                      "    print('lib: ' + name)\n");
  testing::ProcessOptions options;
  options.cwd = root;
  // An update pass would load the HTTP library and spoil the comparison.
  options.env = {{"BRELLIUM_LAUNCHER_DISABLE_PREFLIGHT_UPDATE", "1"},
                 {"BRELLIUM_LAUNCHER_SKIP_POST_RUN_UPDATE", "1"},
                 {"BRELLIUM_LAUNCHER_CHECK_ONLY", std::nullopt},
                 {"BRELLIUM_LAUNCHER_UPDATE_BEFORE_RUN", std::nullopt}};
  const testing::ProcessOutcome launcher = testing::run_process({(root / "brellium_launcher").string()}, options);
  ASSERT_EQ(launcher.exit_status, 0) << launcher.output;
  const testing::ProcessOutcome python =
      testing::run_process({"/usr/bin/python3", (root / "run_app.py").string()}, options);
  ASSERT_EQ(python.exit_status, 0) << python.output;

  const std::set<std::string> launcher_libraries = libraries_of(launcher.output);
  const std::set<std::string> python_libraries = libraries_of(python.output);
  // An empty set would let the loop below pass without checking anything.
  ASSERT_FALSE(launcher_libraries.empty()) << launcher.output;
  for (const std::string& name : launcher_libraries) {
    if (python_libraries.count(name) != 0) continue;
    // Compared by prefix, because the file names end in version numbers. libpython is allowed
    // since a python3 executable can have the interpreter linked in and so not map it.
    if (name.rfind("libstdc++", 0) == 0 || name.rfind("libgcc_s", 0) == 0 || name.rfind("libpython", 0) == 0) {
      continue;
    }
    // The runtimes of a sanitizer build.
    if (name.rfind("libasan", 0) == 0 || name.rfind("libubsan", 0) == 0 || name.rfind("libtsan", 0) == 0) continue;
    // Does not end the test, so one run names each unexpected library.
    ADD_FAILURE() << "the launcher's start loads " << name;
  }
}

}  // namespace
}  // namespace brellium
