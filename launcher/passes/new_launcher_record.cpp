/*
 * Keeps a small JSON record that ties a version to the size and SHA-256 of the launcher in the
 * root, with a flag telling whether that launcher has started. Installation and repair write it
 * once the files are swapped; a later start sets the flag, removes the record or leaves it
 * waiting. Both readers parse the record first and then compare it with the file in the root, so
 * its version counts only while the bytes there still match. Standard exceptions end as a log
 * line, so a bad record stops neither an installation nor a start.
 */
#include "launcher/passes/new_launcher_record.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <string_view>
#include <system_error>

#include "launcher/base/errors.h"
#include "launcher/base/file_writer.h"
#include "launcher/base/json_record.h"
#include "launcher/base/log.h"
#include "launcher/base/platform.h"
#include "launcher/base/text.h"
#include "launcher/diagnostics/diagnostics.h"
#include "launcher/download/sha256_file.h"
#include "launcher/install/install_package.h"
#include "launcher/install/install_swap.h"
#include "launcher/passes/staged_self_check.h"
#include "launcher/passes/update_lock.h"

namespace brellium {

namespace fs = std::filesystem;

namespace {

// Keeps the whole JSON object beside the two parsed members, so that rewriting it as started
// carries the size, digest and installation time over unchanged.
struct LauncherRecord {
  Record record;
  std::string version;
  bool started = false;
};

// The record, or nothing when there is none; one that cannot be read is logged and taken as none.
std::optional<LauncherRecord> read_record(const InstallPaths& paths) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(paths.whole_client_file, ec))) return std::nullopt;
  try {
    LauncherRecord r;
    r.record = read_json_file(paths.whole_client_file);
    if (!r.record.is_object()) throw LauncherError("whole-client record is not a JSON object");
    const auto started = r.record.find("started");
    r.version = member_text(r.record, "version");
    // The flag must be a real boolean: "started": "false" or 0 makes the record ignored, not
    // waiting.
    if (r.version.empty() || started == r.record.end() || !started->is_boolean())
      throw LauncherError("whole-client record has no version or no started flag");
    r.started = started->get<bool>();
    return r;
  } catch (const std::exception& e) {
    log(paths, std::string("Whole-client record ignored: ") + e.what());
    return std::nullopt;
  }
}

fs::path root_launcher(const InstallPaths& paths) { return paths.root / path_from_utf8(whole_client_launcher_name()); }

// Whether the root's launcher is the one the record describes: the size first, the digest only then.
// False when it is missing or readable and another; a launcher that cannot be read (a scanner holding
// it open) throws, and proves neither.
bool launcher_in_place(const UpdateContext& context, const Record& record) {
  const fs::path launcher = root_launcher(context.paths);
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(launcher, ec))) return false;
  const auto size = record.find("launcher_size");
  // With 12 bytes recorded, a 3-byte launcher is refused here without hashing; another 12-byte one
  // is told apart only by the digest. This file_size overload throws on failure, which keeps
  // "cannot be read" distinct from "another launcher".
  if (size == record.end() || !size->is_number_unsigned() || size->get<std::uint64_t>() != fs::file_size(launcher))
    return false;
  return to_lower_ascii(sha256_file(launcher, context.keep_alive_function())) == member_text(record, "launcher_sha256");
}

std::string now_text() { return local_time_text("%Y-%m-%dT%H:%M:%S"); }

}  // namespace

// One matching item is enough, and an empty list gives false. With the launcher name
// "brellium_launcher.exe", the items "brellium_app", "brellium_launcher.exe", "version.json" give
// true at the second item, even where that name is managed.
bool is_whole_client_swap(const std::vector<std::string>& items, const std::string& launcher_name) {
  return std::any_of(items.begin(), items.end(), [&](const std::string& item) {
    const auto same = [&](std::string_view name) { return platform::same_file_name(name, item); };
    return same(launcher_name) || std::none_of(MANAGED_ITEMS.begin(), MANAGED_ITEMS.end(), same);
  });
}

// Hashes whatever launcher is in the root at the time of the call, so it must run after the swap.
// It replaces an earlier record, flag included; without a regular launcher file it returns and
// leaves an earlier record as it was.
void record_new_launcher(const UpdateContext& context, const std::string& version) {
  const InstallPaths& paths = context.paths;
  try {
    const fs::path launcher = root_launcher(paths);
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(launcher, ec))) return;
    Record r = Record::object();
    r["version"] = version;
    r["installed"] = now_text();
    r["launcher_size"] = static_cast<std::uint64_t>(fs::file_size(launcher));
    r["launcher_sha256"] = to_lower_ascii(sha256_file(launcher, context.keep_alive_function()));
    r["started"] = false;
    write_file_atomically(paths.whole_client_file, r.dump(2) + "\n");
  } catch (const std::exception& e) {
    log(paths, std::string("Whole-client record not written: ") + e.what());
  }
}

RepairCompleted await_repaired_launcher(const UpdateContext& context) {
  return [&context](const InstallJournal& journal) {
    // A restoration from a backup puts back a launcher that has started before.
    if (journal.restored_from.empty() && is_whole_client_swap(journal.items, whole_client_launcher_name()))
      record_new_launcher(context, journal.version);
  };
}

std::optional<std::string> pending_new_launcher(const UpdateContext& context) {
  const std::optional<LauncherRecord> r = read_record(context.paths);
  // Tested before the launcher is compared, so a started record costs no hashing.
  if (!r || r->started) return std::nullopt;
  try {
    // A mismatch only yields nothing; removing the record is left to note_launcher_start, which
    // holds the update lock.
    if (!launcher_in_place(context, r->record)) return std::nullopt;
  } catch (const std::exception& e) {
    log(context.paths, std::string("Whole-client record ignored: ") + e.what());
    return std::nullopt;
  }
  return r->version;
}

void note_launcher_start(const UpdateContext& context, const fs::path& executable,
                         const std::string& executable_identity) {
  const InstallPaths& paths = context.paths;
  try {
    std::error_code ec;
    // Without a record the start returns before it competes for the update lock.
    if (!fs::exists(fs::symlink_status(paths.whole_client_file, ec))) return;
    // Read and rewritten or removed under the update lock: another launcher's installation writes
    // the record too. A busy lock leaves the note to a later start.
    const std::optional<platform::FileLock> lock = try_update_lock(paths);
    if (!lock) return;
    // Read only once the lock is held, since the record may have changed or gone after the check
    // above.
    std::optional<LauncherRecord> r = read_record(paths);
    if (!r || r->started) return;
    if (!launcher_in_place(context, r->record)) {
      fs::remove(paths.whole_client_file, ec);
      log(paths, "Whole-client record removed: the launcher in place is not the one of " + r->version);
      return;
    }
    const std::string name = path_to_utf8(executable.filename());
    std::string line;
    const bool launcher_name = platform::same_file_name(name, whole_client_launcher_name());
    // The name alone is not enough, as a moved-aside old launcher keeps it; the identity must also
    // be that of the root's entry. An empty identity never counts as a match.
    if (launcher_name && !executable_identity.empty() &&
        executable_identity == platform::entry_identity(root_launcher(paths))) {
      r->record["started"] = true;
      r->record["started_at"] = now_text();
      // A failed write is caught here so that the start is still logged and put in the
      // diagnostics; the flag on disk stays false, and the next start notes it again.
      try {
        write_file_atomically(paths.whole_client_file, r->record.dump(2) + "\n");
      } catch (const std::exception& e) {
        log(paths, std::string("Whole-client record not written: ") + e.what());
      }
      line = "New launcher started: " + r->version;
    } else if (launcher_name || platform::same_file_name(name, previous_launcher_name())) {
      line = "New launcher " + r->version +
             " has not started since its installation: the previous launcher runs the client";
    } else {
      return;
    }
    log(paths, line);
    write_diagnostics(paths, context.mode, {{"launcher_start", line}});
  } catch (const std::exception& e) {
    log(paths, std::string("Whole-client record ignored: ") + e.what());
  }
}

}  // namespace brellium
