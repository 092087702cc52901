// Checking an unpacked package: where its client root is, and that it is a complete client of the
// offered version.
#pragma once

#include <filesystem>
#include <string>

namespace brellium {

// The client root of an unpacked package: `extracted_dir` itself when it holds "version.json"
// and "run_app.py", else its one and only subdirectory when that holds both. Otherwise
// LauncherError "update package does not look like a client package".
std::filesystem::path find_package_root(const std::filesystem::path& extracted_dir);

// Checks that "brellium_app", "run_app.py" and "version.json" exist in `package_root` and, when
// `expected_version` is not empty, that the package's version.json names that version.
// LauncherError "update package is missing: <names>", "update package version.json is not a JSON
// object" or "update package version <version> does not match <expected>" (a version that is
// absent or empty shows as "(missing)"); JsonError / IoError for an unreadable version.json.
void validate_package(const std::filesystem::path& package_root, const std::string& expected_version);

}  // namespace brellium
