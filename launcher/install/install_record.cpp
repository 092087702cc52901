/*
 * Keeps a JSON list of the regular files an install put under its root, with their sizes, and
 * later checks the disk against it. Recording walks the installed items into an InstallRecord,
 * writing saves it in the state directory, and reading validates it before first_lost_file joins
 * its paths to the root. Paths are stored with "/" on every system, so the two path helpers must
 * stay inverses of each other. Writing and removing report failures by throwing, while an
 * unreadable record is logged and treated as absent.
 */
#include "launcher/install/install_record.h"

#include <system_error>

#include "launcher/base/errors.h"
#include "launcher/base/file_writer.h"
#include "launcher/base/json_record.h"
#include "launcher/base/log.h"
#include "launcher/base/platform.h"
#include "launcher/base/text.h"

namespace brellium {

namespace fs = std::filesystem;

namespace {

// "a/b/c" for the path `rel` below the install root, whatever the system's separator.
std::string relative_text(const fs::path& rel) {
  std::string text;
  for (const fs::path& part : rel) {
    if (!text.empty()) text += '/';
    text += path_to_utf8(part);
  }
  return text;
}

// Splits at each "/": for "lib/a.py" the first pass takes "lib" and moves start to 4, and the
// second finds no separator, appends "a.py" and returns.
fs::path relative_path(const std::string& text) {
  fs::path rel;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('/', start);
    rel /= path_from_utf8(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return rel;
    start = end + 1;
  }
}

// A recorded path: relative, without "." or ".." components, so a planted record names nothing
// outside the install root.
bool is_plain_relative(const std::string& text) {
  // On Windows a backslash separates components and a colon can introduce a drive, so either could
  // change where the joined path lands.
  if (text.empty() || text.front() == '/' || text.find('\\') != std::string::npos ||
      text.find(':') != std::string::npos)
    return false;
  for (const fs::path& part : relative_path(text)) {
    // A trailing slash, as in "lib/", yields an empty last component and is refused here.
    if (part == "." || part == ".." || part.empty()) return false;
  }
  return true;
}

}  // namespace

fs::path install_record_path(const InstallPaths& paths) { return paths.state_dir / INSTALL_RECORD_FILE; }

// Items are relative to the root. One that doesn't exist is skipped, while failing to size or list
// one that does throws, so a partial list is never returned.
InstallRecord record_installed_items(const InstallPaths& paths, const std::vector<std::string>& items,
                                     const std::string& version, const std::string& package_sha256) {
  InstallRecord record{version, package_sha256, {}, ""};
  for (const std::string& item : items) {
    const fs::path place = paths.root / path_from_utf8(item);
    std::error_code ec;
    // Links are not followed: an item that is itself a symlink is neither a regular file nor a
    // directory here, so it goes unrecorded.
    const fs::file_status status = fs::symlink_status(place, ec);
    if (ec || !fs::exists(status)) continue;
    if (fs::is_regular_file(status)) {
      const std::uintmax_t size = fs::file_size(place, ec);
      if (ec) throw io_failure("inspect", place, ec);
      record.files.emplace_back(item, size);
      continue;
    }
    if (!fs::is_directory(status)) continue;
    for (auto it = fs::recursive_directory_iterator(place, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      const fs::file_status entry = it->symlink_status(ec);
      if (ec) break;
      // Python rewrites its byte-code caches as it likes: they are no part of what was installed.
      if (fs::is_directory(entry) && it->path().filename() == "__pycache__") {
        // Must come before the continue, because the loop's increment would otherwise descend into
        // the directory.
        it.disable_recursion_pending();
        continue;
      }
      if (!fs::is_regular_file(entry)) continue;
      const std::uintmax_t size = it->file_size(ec);
      if (ec) break;
      record.files.emplace_back(relative_text(fs::relative(it->path(), paths.root)), size);
    }
    // Errors from opening, advancing or inspecting all leave the loop with ec set and end up here.
    if (ec) throw io_failure("list", place, ec);
  }
  return record;
}

void write_install_record(const InstallPaths& paths, const InstallRecord& record) {
  Record r = Record::object();
  r["version"] = record.version;
  r["package_sha256"] = record.package_sha256;
  Record files = Record::array();
  for (const auto& [path, size] : record.files) files.push_back(Record::array({path, size}));
  r["files"] = std::move(files);
  if (!record.restored_from.empty()) r["restored_from"] = record.restored_from;
  write_file_atomically(install_record_path(paths), r.dump() + "\n");
}

void remove_install_record(const InstallPaths& paths) {
  const fs::path file = install_record_path(paths);
  std::error_code ec;
  // A false result means either that no file was there or that removal failed; only ec tells them
  // apart, and a missing record is no error.
  if (!fs::remove(file, ec)) {
    if (ec) throw io_failure("remove", file, ec);
    return;
  }
  platform::flush_directory(paths.state_dir);
}

std::optional<InstallRecord> read_install_record(const InstallPaths& paths) {
  const fs::path file = install_record_path(paths);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(file, ec))) return std::nullopt;
  try {
    const Record r = read_json_file(file);
    if (!r.is_object()) throw LauncherError("install record is not a JSON object");
    InstallRecord record;
    record.version = r.value("version", "");
    record.package_sha256 = r.value("package_sha256", "");
    const auto files = r.find("files");
    if (files == r.end() || !files->is_array()) throw LauncherError("install record has no files");
    for (const auto& entry : *files) {
      // Mirrors the writer's [path, size] pairs; one bad entry rejects the whole record.
      if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string() || !entry[1].is_number_unsigned() ||
          !is_plain_relative(entry[0].get<std::string>())) {
        throw LauncherError("install record names a file it cannot describe");
      }
      record.files.emplace_back(entry[0].get<std::string>(), entry[1].get<std::uint64_t>());
    }
    const auto restored_from = r.find("restored_from");
    if (restored_from != r.end()) {
      // The backup must be a single path component: "old" passes, "old/lib" does not.
      const bool one_name = restored_from->is_string() && is_plain_relative(restored_from->get<std::string>()) &&
                            restored_from->get<std::string>().find('/') == std::string::npos;
      if (!one_name) throw LauncherError("install record names a backup it cannot describe");
      record.restored_from = restored_from->get<std::string>();
    }
    return record;
  } catch (const std::exception& e) {
    log(paths, std::string("Install record ignored: ") + e.what());
    return std::nullopt;
  }
}

// Stops at the first mismatch in record order. Only presence, file type and size are compared, so
// a same-size edit or an added file goes unnoticed. A file recorded at 120 bytes but found at 80
// gives "lib/a.py: 80 bytes instead of 120".
std::optional<std::string> first_lost_file(const InstallPaths& paths, const InstallRecord& record) {
  for (const auto& [path, size] : record.files) {
    std::error_code ec;
    const fs::path place = paths.root / relative_path(path);
    const fs::file_status status = fs::symlink_status(place, ec);
    // A symlink or directory standing where the file was also counts as missing.
    if (ec || !fs::is_regular_file(status)) return path + ": missing";
    const std::uintmax_t found = fs::file_size(place, ec);
    if (ec) return path + ": missing";
    if (found != size) return path + ": " + std::to_string(found) + " bytes instead of " + std::to_string(size);
  }
  return std::nullopt;
}

}  // namespace brellium
