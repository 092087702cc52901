/*
 * Builds a JSON snapshot of the installation and the last update stage, and compares the install
 * root with the place expected on Windows. write_diagnostics gathers the base members, lays the
 * caller's members over them, and only then touches the disk. The helpers differ in how they fail:
 * an unreadable version file stops the write, while an unreadable whole-client record is just left
 * out. Whatever standard exception gets that far ends as a log line, so an update does not stop
 * over its diagnostics.
 */
#include "launcher/diagnostics/diagnostics.h"

#include <ctime>
#include <exception>
#include <fstream>
#include <optional>
#include <system_error>

#include "launcher/base/development_interpreter.h"
#include "launcher/base/errors.h"
#include "launcher/base/file_system.h"
#include "launcher/base/file_writer.h"
#include "launcher/base/install_paths.h"
#include "launcher/base/log.h"
#include "launcher/base/platform.h"
#include "launcher/base/text.h"

namespace brellium {

namespace fs = std::filesystem;

namespace {

// The running executable, or in development mode the separate interpreter that runs the
// application ("" when none is on the search path).
std::string executable_text(RunMode mode) {
  if (mode == RunMode::packaged) return path_to_utf8(platform::executable_path());
  auto found = find_development_interpreter();
  if (!found) return "";
  std::error_code ec;
  fs::path resolved = fs::canonical(*found, ec);
  // If links cannot be resolved, the path as found is still worth recording.
  return path_to_utf8(ec ? *found : resolved);
}

// The version file read tolerantly: missing or not an object gives {}; unreadable or invalid
// JSON throws.
Record tolerant_local_version(const InstallPaths& paths) {
  const fs::path& file = paths.version_file;
  std::error_code ec;
  bool exists = fs::exists(file, ec);
  // A missing file sets no error here, so this throws only when the file could not be examined,
  // for example when access is denied.
  if (ec) throw io_failure("examine", file, ec);
  if (!exists) return Record::object();
  Record local = read_json_file(file);
  return local.is_object() ? local : Record::object();
}

// The whole-client record when there is one that reads as an object.
std::optional<Record> whole_client_record(const InstallPaths& paths) {
  std::error_code ec;
  // A failed status call yields a type that is not a regular file, so errors and absence both end
  // here. The check also keeps read_json_file from opening a FIFO or a directory.
  if (!fs::is_regular_file(fs::status(paths.whole_client_file, ec))) return std::nullopt;
  try {
    Record r = read_json_file(paths.whole_client_file);
    if (r.is_object()) return r;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// Writes to the file itself, not to a fresh one renamed over it, so a failure midway can leave a
// partial record.
void write_in_place(const fs::path& file, const std::string& bytes) {
  FileWriter out(file);
  out.write(bytes);
  out.close();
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
  // weakly_canonical resolves the part of the path that exists and normalises the rest as text, so
  // a directory not yet created can be compared too.
  fs::path a = fs::weakly_canonical(fs::absolute(root, ec), ec);
  if (ec) return false;
  fs::path b = fs::weakly_canonical(fs::absolute(expected, ec), ec);
  if (ec) return false;
  // A path given with a trailing separator keeps it after resolving, so both texts lose theirs
  // before the comparison. The size check keeps a bare "/" from becoming empty.
  std::string at = path_to_utf8(a), bt = path_to_utf8(b);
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
  // The replace handler puts U+FFFD where a string holds invalid UTF-8; the default handler would
  // throw and the whole record would be lost.
  return record.dump(2, ' ', /*ensure_ascii=*/false, Record::error_handler_t::replace) + "\n";
}

void write_diagnostics(const InstallPaths& paths, RunMode mode, const DiagnosticsData& data) {
  try {
    // Read before the old record is touched, so a version file that fails to parse leaves the
    // previous diagnostics as they were.
    Record local = tolerant_local_version(paths);
    auto expected = expected_install_root();
    Record record = Record::object();
    record["timestamp"] = local_time_text("%Y-%m-%dT%H:%M:%S");
    record["root"] = path_to_utf8(paths.root);
    record["executable"] = executable_text(mode);
    record["frozen"] = mode == RunMode::packaged;
    record["expected_install_root"] = expected ? path_to_utf8(*expected) : std::string();
    record["is_expected_install_root"] = is_expected_install_root(paths);
    record["local_version"] = member_text(local, "version");
    record["ui_engine"] = member_text(local, "ui_engine");
    // After a whole-client installation, its launcher's record (which version, started or not).
    if (std::optional<Record> launcher = whole_client_record(paths)) record["whole_client"] = *launcher;
    // Assigning by name adds a new member at the end or overwrites an existing one where it
    // stands; of two equal names in data the last wins.
    for (const auto& [name, value] : data) record[name] = value;

    make_state_directory(paths);
    // This must come before the write, since opening a FIFO that has no reader would block.
    remove_special_file(paths, paths.diagnostics_file);
    write_in_place(paths.diagnostics_file, to_platform_text(diagnostics_text(record)));
  } catch (const std::exception& e) {
    log(paths, std::string("Diagnostics write skipped: ") + e.what());
  }
}

}  // namespace brellium
