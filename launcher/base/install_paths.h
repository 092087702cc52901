// The install root and the fixed paths below it, the run mode and the oldest version a client may be.
#pragma once

#include <cstdint>
#include <filesystem>

namespace brellium {

inline constexpr const char* MINIMUM_HTML_VERSION = "1.0.68";

// Packaged: the installed executable hosting the Python runtime. Development: every other start,
// the application runs in a separate interpreter. Each executable's mode is a build property of
// that executable; main() hands it down to the steps that depend on it.
enum class RunMode { packaged, development };

// All fixed paths are absolute and derived from root. main() builds them once from the running
// executable and hands them down explicitly; tests build them for a temporary directory.
struct InstallPaths {
  std::filesystem::path root;
  std::filesystem::path version_file;       // root / "version.json"
  std::filesystem::path run_app;            // root / "run_app.py"
  std::filesystem::path state_dir;          // root / ".launcher"
  std::filesystem::path download_dir;       // state_dir / "downloads"
  std::filesystem::path staging_dir;        // state_dir / "staging"
  std::filesystem::path backup_dir;         // state_dir / "backups"
  std::filesystem::path log_file;           // state_dir / "launcher.log"
  std::filesystem::path diagnostics_file;   // state_dir / "diagnostics.json"
  std::filesystem::path whole_client_file;  // state_dir / "whole_client.json"
};

// The fixed paths of the install root `root` (made absolute, without a trailing separator).
InstallPaths install_paths_at(const std::filesystem::path& root);

// The directory that holds the running executable, links resolved.
std::filesystem::path install_root_from_executable();

}  // namespace brellium
