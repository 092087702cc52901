// The install root, the fixed paths below it, the run mode and the tuning constants.
#pragma once

#include <cstdint>
#include <filesystem>

namespace brellium {

namespace fs = std::filesystem;

inline constexpr const char* MINIMUM_HTML_VERSION = "1.0.68";
inline constexpr int DOWNLOAD_TIMEOUT_SECONDS = 180;
inline constexpr int DOWNLOAD_RETRIES = 3;
inline constexpr int DOWNLOAD_PARALLEL_WORKERS = 12;
inline constexpr std::uint64_t DOWNLOAD_RANGE_PART_SIZE = 524288;
inline constexpr std::uint64_t DOWNLOAD_PARALLEL_MIN_SIZE = 4194304;
inline constexpr int DOWNLOAD_RANGE_RETRIES = 3;
inline constexpr int DOWNLOAD_RANGE_TIMEOUT_SECONDS = 45;

// Packaged: the installed executable hosting the Python runtime. Development: every other start,
// the application runs in a separate interpreter. Each executable fixes its mode once at start-up
// (a build property of that executable); tests may set either mode for the code under test.
enum class RunMode { packaged, development };

void set_run_mode(RunMode mode);
RunMode run_mode();
inline bool is_packaged() { return run_mode() == RunMode::packaged; }

// All fixed paths are absolute and derived from ROOT.
struct InstallPaths {
  fs::path ROOT;
  fs::path VERSION_FILE;      // ROOT / "version.json"
  fs::path RUN_APP;           // ROOT / "run_app.py"
  fs::path STATE_DIR;         // ROOT / ".launcher"
  fs::path DOWNLOAD_DIR;      // STATE_DIR / "downloads"
  fs::path STAGING_DIR;       // STATE_DIR / "staging"
  fs::path BACKUP_DIR;        // STATE_DIR / "backups"
  fs::path LOG_FILE;          // STATE_DIR / "launcher.log"
  fs::path DIAGNOSTICS_FILE;  // STATE_DIR / "diagnostics.json"
};

// The install root of this process. main() sets it once from the running executable's
// resolved path; tests point it at a temporary directory.
void set_install_root(const fs::path& root);
const InstallPaths& install_paths();

// The directory that holds the running executable, links resolved.
fs::path install_root_from_executable();

}  // namespace brellium
