/*
 * Finds the client's top directory in an unpacked package, then checks its contents and version.
 * The search looks for two files only, so validation tests existence again with "brellium_app"
 * added before it parses version.json. Both functions only read the disk, and refuse a package by
 * throwing.
 */
#include "launcher/install/package_check.h"

#include <system_error>
#include <vector>

#include "launcher/base/errors.h"
#include "launcher/base/json_record.h"

namespace brellium {

namespace fs = std::filesystem;

fs::path find_package_root(const fs::path& extracted_dir) {
  auto has_client_files = [](const fs::path& dir) {
    std::error_code ec;
    return fs::exists(dir / "version.json", ec) && fs::exists(dir / "run_app.py", ec);
  };
  if (has_client_files(extracted_dir)) return extracted_dir;

  std::vector<fs::path> directories;
  std::error_code ec;
  for (fs::directory_iterator it(extracted_dir, ec), end; !ec && it != end; it.increment(ec)) {
    // With its own error code, an entry whose type cannot be read is left uncounted instead of
    // ending the listing.
    std::error_code type_ec;
    if (it->is_directory(type_ec)) directories.push_back(it->path());
  }
  if (ec) throw io_failure("list", extracted_dir, ec);
  if (directories.size() == 1 && has_client_files(directories.front())) return directories.front();
  throw LauncherError("update package does not look like a client package");
}

void validate_package(const fs::path& package_root, const std::string& expected_version) {
  std::string missing;
  for (const char* name : {"brellium_app", "run_app.py", "version.json"}) {
    std::error_code ec;
    if (!fs::exists(package_root / name, ec)) {
      if (!missing.empty()) missing += ", ";
      missing += name;
    }
  }
  if (!missing.empty()) throw LauncherError("update package is missing: " + missing);

  Record record = read_json_file(package_root / "version.json");
  if (!record.is_object()) throw LauncherError("update package version.json is not a JSON object");
  // Without an expected version the comparison is skipped, but version.json must still have parsed
  // as an object.
  if (expected_version.empty()) return;
  std::string version = member_text(record, "version", "");
  if (version != expected_version) {
    throw LauncherError("update package version " + (version.empty() ? std::string("(missing)") : version) +
                        " does not match " + expected_version);
  }
}

}  // namespace brellium
