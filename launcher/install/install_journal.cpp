#include "launcher/install/install_journal.h"

#include <algorithm>
#include <system_error>

#include "launcher/base/errors.h"
#include "launcher/base/file_system.h"
#include "launcher/base/file_writer.h"
#include "launcher/base/json_record.h"
#include "launcher/base/log.h"
#include "launcher/base/platform.h"
#include "launcher/base/text.h"
#include "launcher/install/client_entries.h"

namespace brellium {

namespace fs = std::filesystem;

namespace {

// A name the journal gives for a directory must be one plain path component.
bool is_plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\:") == std::string::npos;
}

InstallJournal parse_journal(const fs::path& file) {
  const Record r = read_json_file(file);
  if (!r.is_object()) throw LauncherError("install journal is not a JSON object");
  InstallJournal j;
  auto text = [&](const char* name) {
    auto it = r.find(name);
    if (it == r.end() || !it->is_string()) throw LauncherError(std::string("install journal has no ") + name);
    return it->get<std::string>();
  };
  j.version = text("version");
  j.work = text("work");
  j.backup = text("backup");
  j.phase = text("phase");
  if (!is_plain_name(j.work) || !is_plain_name(j.backup))
    throw LauncherError("install journal names an unusable directory");
  if (j.phase != "install" && j.phase != "rollback")
    throw LauncherError("install journal has an unknown phase: " + j.phase);
  auto items = r.find("items");
  if (items == r.end() || !items->is_array()) throw LauncherError("install journal has no items");
  for (const auto& item : *items) {
    // A managed item, or an entry a whole-client package owned (client_entries.h).
    if (!item.is_string() ||
        (std::find(MANAGED_ITEMS.begin(), MANAGED_ITEMS.end(), item.get<std::string>()) == MANAGED_ITEMS.end() &&
         !is_client_entry_name(item.get<std::string>(), path_to_utf8(file.parent_path().filename())))) {
      throw LauncherError("install journal names an item that is not managed");
    }
    j.items.push_back(item.get<std::string>());
  }
  auto previous = r.find("previous");
  if (previous != r.end()) {
    if (!previous->is_array()) throw LauncherError("install journal has no list of previous items");
    for (const auto& item : *previous) {
      if (!item.is_string()) throw LauncherError("install journal names an item that is not managed");
      j.previous.push_back(item.get<std::string>());
    }
    j.previous_listed = true;
  }
  auto backup_id = r.find("backup_id");
  if (backup_id != r.end() && backup_id->is_string()) j.backup_id = backup_id->get<std::string>();
  auto restored_from = r.find("restored_from");
  if (restored_from != r.end() && restored_from->is_string()) j.restored_from = restored_from->get<std::string>();
  return j;
}

}  // namespace

fs::path install_journal_path(const InstallPaths& paths) { return item_path(paths.state_dir, INSTALL_JOURNAL_FILE); }

bool has_install_journal(const InstallPaths& paths) { return anything_at(install_journal_path(paths)); }

void write_install_journal(const UpdateContext& context, const InstallJournal& journal) {
  Record r = Record::object();
  r["version"] = journal.version;
  r["work"] = journal.work;
  r["backup"] = journal.backup;
  r["items"] = journal.items;
  r["phase"] = journal.phase;
  r["previous"] = journal.previous;
  r["backup_id"] = journal.backup_id;
  if (!journal.restored_from.empty()) r["restored_from"] = journal.restored_from;
  const fs::path target = install_journal_path(context.paths);
  fs::path temp = target;
  temp += ".tmp";
  // Never written through a link or into a FIFO planted there; a directory there is moved aside.
  clear_temporary_name(temp);
  if (fs::is_directory(fs::symlink_status(temp))) {
    log_entry_moved_aside(context.paths, temp, move_entry_aside(temp, context.env));
  }
  FileWriter out(temp);
  out.write(r.dump(1) + "\n");
  // On the disk before the rename that publishes it, and the rename on the disk before the swap
  // (or the undo) that the journal describes moves anything.
  out.flush();
  out.close();
  hooked_rename(context, temp, target);
  platform::flush_directory(target.parent_path());
}

void undo_installation(const UpdateContext& context, InstallJournal& journal) {
  if (journal.phase != "rollback") {
    journal.phase = "rollback";
    try {
      write_install_journal(context, journal);
    } catch (const std::exception& e) {
      log(context.paths, std::string("Install journal not updated: ") + e.what());
    }
  }
  if (std::exception_ptr failure = roll_back(context, journal)) std::rethrow_exception(failure);
  finish_install_journal(context, journal, /*undone=*/true);
}

void finish_install_journal(const UpdateContext& context, const InstallJournal& journal, bool undone) {
  // The journal goes first: a kill after it leaves only leftovers, which the next installation clears.
  auto attempt = [&](auto&& step) {
    try {
      step();
    } catch (const std::exception& e) {
      log(context.paths, std::string("Install leftovers kept: ") + e.what());
    }
  };
  attempt([&] {
    hooked_remove(context, install_journal_path(context.paths));
    platform::flush_directory(context.paths.state_dir);
  });
  if (undone && backup_is_own(context, journal)) {
    attempt([&] { remove_path(backup_dir(context, journal)); });
  } else if (undone && anything_at(backup_dir(context, journal))) {
    log(context.paths, "Backup kept: " + journal.backup + " was not made by the interrupted installation");
  }
  attempt([&] { hooked_remove(context, work_dir(context, journal)); });
  // "replacing" itself goes when nothing else is left in it (leftovers of an earlier installation
  // keep it).
  std::error_code ec;
  fs::remove(replacing_dir(context.paths), ec);
}

JournalRepair repair_from_install_journal(const UpdateContext& context, const RepairCompleted& completed) {
  const fs::path file = install_journal_path(context.paths);
  if (!anything_at(file)) return JournalRepair::nothing;
  InstallJournal journal;
  try {
    // The journal is only ever renamed into place: anything else at its name (a link, a FIFO, a
    // directory) is no launcher's journal, and is never opened.
    if (!is_regular_entry(file)) throw LauncherError("install journal is not a regular file");
    journal = parse_journal(file);
    require_work_dirs_below_state_dir(context, journal);
    // A launcher writes its journal once the work directory holds the package's copies and removes
    // it before that directory: without it and without the installation's own backup, nothing
    // tells what the root holds, and nothing is touched.
    if (!anything_at(work_dir(context, journal)) && !backup_is_own(context, journal)) {
      throw LauncherError("install journal names a work directory that is not there and a backup it did not make");
    }
  } catch (const std::exception& e) {
    // Written whole by a rename, so this is not a launcher's journal: the leftovers of the work
    // directories are cleared as those of an installation without a journal.
    log(context.paths, std::string("Install journal ignored: ") + e.what());
    if (fs::is_directory(fs::symlink_status(file)) && !platform::is_link(file)) {
      log_entry_moved_aside(context.paths, file, move_entry_aside(file, context.env));  // never deleted
    } else {
      hooked_remove(context, file);  // a file, a link (itself), a FIFO or device (no data)
    }
    return JournalRepair::nothing;
  }
  if (journal.phase == "install") {
    try {
      roll_forward(context, journal);
      if (completed) completed(journal);
      finish_install_journal(context, journal, /*undone=*/false);
      log(context.paths, "Completed the interrupted installation of " + journal.version);
      return JournalRepair::completed;
    } catch (const std::exception& e) {
      log(context.paths, "Completing the interrupted installation of " + journal.version + " failed: " + e.what());
    }
  }
  undo_installation(context, journal);
  log(context.paths, "Undid the interrupted installation of " + journal.version);
  return JournalRepair::undone;
}

std::optional<InstallJournal> read_install_journal(const InstallPaths& paths) {
  try {
    const fs::path file = install_journal_path(paths);
    if (!is_regular_entry(file)) return std::nullopt;
    return parse_journal(file);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

ClientInPlace client_in_place(const UpdateContext& context) {
  try {
    const fs::path file = install_journal_path(context.paths);
    if (!is_regular_entry(file)) return ClientInPlace::neither;
    return client_in_place(context, parse_journal(file));
  } catch (const std::exception&) {
    return ClientInPlace::neither;
  }
}

std::string swap_activity(const InstallPaths& paths) {
  std::string seen;
  std::error_code ec;
  const fs::path file = install_journal_path(paths);
  seen += platform::entry_identity(file);
  seen += ":" + std::to_string(fs::file_size(file, ec));
  // Each work directory's parts and what they hold, by name.
  const fs::path replacing = replacing_dir(paths);
  if (!plain_directory_or_nothing(replacing)) return seen;
  for (auto work = fs::directory_iterator(replacing, ec); !ec && work != fs::directory_iterator(); work.increment(ec)) {
    seen += "|" + path_to_utf8(work->path().filename());
    for (std::string_view part : {kWorkNew, kWorkOld, kWorkFailed, kWorkObsolete, kWorkBack}) {
      std::error_code part_ec;
      const fs::path dir = item_path(work->path(), part);
      if (!plain_directory_or_nothing(dir)) continue;
      std::vector<std::string> names;
      for (auto it = fs::directory_iterator(dir, part_ec); !part_ec && it != fs::directory_iterator();
           it.increment(part_ec)) {
        names.push_back(path_to_utf8(it->path().filename()));
      }
      std::sort(names.begin(), names.end());
      seen += "/" + std::string(part) + ":";
      for (const std::string& name : names) seen += name + ",";
    }
  }
  return seen;
}

}  // namespace brellium
