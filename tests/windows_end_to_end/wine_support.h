// What the wine end-to-end tests share: the cross-built executables and the dependency prefix
// scripts/windows-tests names, one persistent wine session for the whole program, install roots
// made the way docs/windows.md describes them, and the launcher started under wine with its three
// standard streams on pipes.
//
// scripts/windows-tests runs the program with
//   BRELLIUM_WINDOWS_BIN_DIR  the directory holding the cross-built executables
//   BRELLIUM_WINDOWS_DEPS     the dependency prefix of scripts/windows-deps
//   WINEPREFIX                a prepared wine prefix this program may use alone
// Without them every test is skipped.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/run_process.h"

namespace brellium::testing {

using WineEnv = std::map<std::string, std::optional<std::string>>;

inline constexpr const char* WINE = "/usr/bin/wine";
inline constexpr const char* WINESERVER = "/usr/bin/wineserver";

struct WineSetup {
  std::filesystem::path bin_dir;
  std::filesystem::path deps;
  std::filesystem::path python;  // the test interpreter's directory
  std::string python_dll;        // its runtime library, "python313.dll"
  std::string python_version;    // "3.13"
  std::string skip_reason;       // empty when the tests can run
};

const WineSetup& wine_setup();

// The wine path of a Unix path (wine's Z: drive is the Unix root).
std::string windows_path(const std::filesystem::path& p);

// Starts `argv` with its standard input on a pipe at its end and its output discarded, without
// waiting for it.
pid_t spawn_quietly(const std::vector<std::string>& argv);

// Runs wineserver with `option` ("-k", "-p") and waits for it.
void wineserver_command(const char* option);

// One wine session for the whole program: a persistent wineserver keeps wine's own services
// running between the launcher's starts (each start then takes about a second, not ten).
class WineSession : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;
  static void start();
};

enum class Flavor { packaged, development };

// "brellium_launcher.exe" or "brellium_launcher_dev.exe" in `root`.
std::filesystem::path launcher_executable(const std::filesystem::path& root, Flavor flavor);

// "python313" for python313.dll.
std::string python_stem();
// The python3XY._pth file of the official embeddable package, as it ships.
std::string embeddable_pth();

// An install root at `root` (which may hold Chinese names): the executable, Tcl/Tk's DLLs and
// script library, and for the packaged launcher, unless `with_python` is false, the test
// interpreter (python3XY.dll, its extension modules, Lib\ with the standard library's entries
// linked to the dependency prefix and an empty Lib\site-packages\, the embeddable package's
// python3XY._pth).
void make_install_root(const std::filesystem::path& root, Flavor flavor, bool with_python = true);

// Starts the launcher of `root` under wine in `cwd` with `env` set (every update switch and the
// display removed unless `env` names them) and `args`, and waits for it.
ProcessOutcome launch_under_wine(const std::filesystem::path& root, Flavor flavor, const std::filesystem::path& cwd,
                                 WineEnv env = {}, const std::vector<std::string>& args = {},
                                 std::chrono::seconds timeout = std::chrono::seconds(180));

}  // namespace brellium::testing
