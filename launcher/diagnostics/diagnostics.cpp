#include "launcher/diagnostics/diagnostics.h"

#include <ctime>
#include <fstream>
#include <system_error>

#include "launcher/base/errors.h"
#include "launcher/base/install_paths.h"
#include "launcher/base/log.h"
#include "launcher/base/development_interpreter.h"
#include "launcher/base/platform.h"

namespace brellium {

namespace fs = std::filesystem;

namespace {

fs::path path_from_utf8(const std::string& text) {
  return fs::path(std::u8string(text.begin(), text.end()));
}

// The running executable, or in development mode the separate interpreter that runs the
// application ("" when none is on the search path).
std::string executable_text(RunMode mode) {
  if (mode == RunMode::packaged) return platform::path_text(platform::executable_path());
  auto found = find_development_interpreter();
  if (!found) return "";
  std::error_code ec;
  fs::path resolved = fs::canonical(*found, ec);
  return platform::path_text(ec ? *found : resolved);
}

// The version file read tolerantly: missing or not an object gives {}; unreadable or invalid
// JSON throws.
Record tolerant_local_version(const InstallPaths& paths) {
  const fs::path& file = paths.version_file;
  std::error_code ec;
  bool exists = fs::exists(file, ec);
  if (ec) throw IoError("cannot examine " + platform::path_text(file) + ": " + ec.message());
  if (!exists) return Record::object();
  Record local = read_json_file(file);
  return local.is_object() ? local : Record::object();
}

void write_in_place(const fs::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) throw IoError("cannot open " + platform::path_text(file) + " for writing");
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) throw IoError("cannot write " + platform::path_text(file));
}

}  // namespace

std::optional<fs::path> expected_install_root_for(bool windows, const std::string& local_app_data) {
  if (!windows || local_app_data.empty()) return std::nullopt;
  return path_from_utf8(local_app_data) / "BrelliumCalc";
}

std::optional<fs::path> expected_install_root() {
  return expected_install_root_for(platform::is_windows(), platform::getenv_utf8("LOCALAPPDATA"));
}

bool same_install_root(const fs::path& root, const fs::path& expected, bool ignore_case) {
  std::error_code ec;
  fs::path a = fs::weakly_canonical(fs::absolute(root, ec), ec);
  if (ec) return false;
  fs::path b = fs::weakly_canonical(fs::absolute(expected, ec), ec);
  if (ec) return false;
  std::string at = platform::path_text(a), bt = platform::path_text(b);
  while (at.size() > 1 && (at.back() == '/' || at.back() == '\\')) at.pop_back();
  while (bt.size() > 1 && (bt.back() == '/' || bt.back() == '\\')) bt.pop_back();
  return ignore_case ? platform::fold_case_for_paths(at) == platform::fold_case_for_paths(bt) : at == bt;
}

bool is_expected_install_root(const InstallPaths& paths) {
  auto expected = expected_install_root();
  if (!expected) return true;
  return same_install_root(paths.root, *expected, platform::is_windows());
}

std::string diagnostics_text(const Record& record) {
  return record.dump(2, ' ', /*ensure_ascii=*/false, Record::error_handler_t::replace) + "\n";
}

void write_diagnostics(const InstallPaths& paths, RunMode mode, const DiagnosticsData& data) {
  try {
    Record local = tolerant_local_version(paths);
    auto expected = expected_install_root();
    Record record = Record::object();
    record["timestamp"] = local_time_text("%Y-%m-%dT%H:%M:%S");
    record["root"] = platform::path_text(paths.root);
    record["executable"] = executable_text(mode);
    record["frozen"] = mode == RunMode::packaged;
    record["expected_install_root"] = expected ? platform::path_text(*expected) : std::string();
    record["is_expected_install_root"] = is_expected_install_root(paths);
    record["local_version"] = member_text(local, "version");
    record["ui_engine"] = member_text(local, "ui_engine");
    for (const auto& [name, value] : data) record[name] = value;

    std::error_code ec;
    fs::create_directories(paths.state_dir, ec);
    if (ec) throw IoError("cannot create " + platform::path_text(paths.state_dir) + ": " + ec.message());
    write_in_place(paths.diagnostics_file, to_platform_text(diagnostics_text(record)));
  } catch (const std::exception& e) {
    log(paths, std::string("Diagnostics write skipped: ") + e.what());
  }
}

}  // namespace brellium
