#include "launcher/install/install_journal.h"

#include <algorithm>
#include <system_error>

#include "launcher/base/errors.h"
#include "launcher/base/file_writer.h"
#include "launcher/base/json_record.h"
#include "launcher/base/file_system.h"
#include "launcher/base/log.h"
#include "launcher/base/platform.h"
#include "launcher/base/text.h"
#include "launcher/install/copy_path.h"
#include "launcher/install/flush_tree.h"

namespace brellium {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kVersionFile = "version.json";

bool is_regular(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::regular;
}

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
    if (!item.is_string() ||
        std::find(MANAGED_ITEMS.begin(), MANAGED_ITEMS.end(), item.get<std::string>()) == MANAGED_ITEMS.end()) {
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
  return j;
}

fs::path work_dir(const UpdateContext& context, const InstallJournal& journal) {
  return item_path(replacing_dir(context.paths), journal.work);
}

fs::path backup_dir(const UpdateContext& context, const InstallJournal& journal) {
  return item_path(context.paths.backup_dir, journal.backup);
}

// Nothing, or a directory that is no link (a symbolic link or a junction).
bool plain_directory_or_nothing(const fs::path& path) {
  if (!anything_at(path)) return true;
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::directory && !platform::is_link(path);
}

// The journal's work directory and its parts are resolved without following links and lie below
// the state directory: a planted journal with a link at "replacing" or at its work directory would
// otherwise move files in from elsewhere and remove a folder outside the install root.
void require_work_dirs_below_state_dir(const UpdateContext& context, const InstallJournal& journal) {
  const fs::path work = work_dir(context, journal);
  bool plain = plain_directory_or_nothing(replacing_dir(context.paths)) && plain_directory_or_nothing(work);
  for (std::string_view part : {kWorkNew, kWorkOld, kWorkFailed, kWorkObsolete, kWorkBack}) {
    plain = plain && plain_directory_or_nothing(item_path(work, part));
  }
  if (plain && anything_at(work)) {
    std::error_code ec;
    const fs::path state = fs::canonical(context.paths.state_dir, ec);
    const fs::path resolved = fs::canonical(work, ec);
    plain = !ec && resolved.parent_path() == state / "replacing";
  }
  if (!plain)
    throw LauncherError("install journal names a work directory that is a link or outside the state directory");
}

// The backup directory this installation made, and no other: a journal naming an earlier backup
// (or one of an earlier launcher, which recorded no identity) never has it restored from or removed.
bool backup_is_own(const UpdateContext& context, const InstallJournal& journal) {
  const fs::path backup = backup_dir(context, journal);
  return !journal.backup_id.empty() && !platform::is_link(backup) &&
         platform::entry_identity(backup) == journal.backup_id;
}

// Whether `item` had a previous item in the install root when the installation began.
bool had_previous(const UpdateContext& context, const InstallJournal& journal, const std::string& item) {
  if (journal.previous_listed) {
    return std::find(journal.previous.begin(), journal.previous.end(), item) != journal.previous.end();
  }
  return anything_at(item_path(backup_dir(context, journal), item));
}

bool same_bytes(const fs::path& a, const fs::path& b) {
  try {
    return is_regular(a) && is_regular(b) &&
           read_file_bytes(a, JSON_FILE_LIMIT + 1) == read_file_bytes(b, JSON_FILE_LIMIT + 1);
  } catch (const std::exception&) {
    return false;
  }
}

// Where one item of the swap is, by what the install root and the work directory hold. Every move
// is a whole rename, so this tells how far the swap (or its undo) got for the item.
enum class Place {
  untouched,   // the previous item (or its absence) in its place, the new copy waiting in "new"
  aside,       // the previous item in "old", its place empty, the new copy waiting in "new"
  swapped,     // the new item in place (the previous one in "old", or there was none)
  moved_back,  // an undo put the previous item back
  unknown,     // the work directory no longer tells (a copy missing from it)
};

Place place_of(const UpdateContext& context, const InstallJournal& journal, const std::string& item) {
  const fs::path work = work_dir(context, journal);
  const bool fresh = anything_at(item_path(item_path(work, kWorkNew), item));
  const bool kept = anything_at(item_path(item_path(work, kWorkOld), item));
  const fs::path place = item_path(context.paths.root, item);
  const bool previous = had_previous(context, journal, item);
  if (item == kVersionFile) {
    // Never absent: the previous one stays in place until the new one is renamed over it in one
    // step (what "old" holds before that is only a copy).
    if (fresh) return Place::untouched;
    if (kept) return Place::swapped;
    if (!previous) return anything_at(place) ? Place::swapped : Place::unknown;
    return same_bytes(place, item_path(backup_dir(context, journal), item)) ? Place::moved_back : Place::unknown;
  }
  if (fresh) return kept ? Place::aside : Place::untouched;
  if (kept) return Place::swapped;
  if (!previous) return anything_at(place) ? Place::swapped : Place::unknown;
  return anything_at(item_path(item_path(work, kWorkFailed), item)) ? Place::moved_back : Place::unknown;
}

// Moves `path` (an item of the install root) into `dir` under its own name, replacing whatever an
// earlier undo left there under that name.
void move_into(const UpdateContext& context, const fs::path& path, const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw io_failure("create directory", dir, ec);
  const fs::path target = dir / path.filename();
  if (anything_at(target)) hooked_remove(context, target);
  hooked_rename(context, path, target);
}

// Puts the swap's renames on the disk (the install root's entries and the work directory's), so
// that nothing the swap moved aside is removed while a power cut could still undo the move.
void flush_swap_dirs(const UpdateContext& context, const InstallJournal& journal) {
  const fs::path work = work_dir(context, journal);
  platform::flush_directory(context.paths.root);
  for (std::string_view part : {kWorkNew, kWorkOld, kWorkFailed, kWorkObsolete, kWorkBack}) {
    const fs::path dir = item_path(work, part);
    if (anything_at(dir)) platform::flush_directory(dir);
  }
  if (anything_at(work)) platform::flush_directory(work);
}

// The previous `item`, lost from the work directory, copied back from this installation's own
// backup: into "back" first (flushed), then renamed into its place (version.json over the new one
// in one step, any other item's place cleared into "failed" first).
void copy_back_from_backup(const UpdateContext& context, const InstallJournal& journal, const std::string& item) {
  const fs::path source = item_path(backup_dir(context, journal), item);
  if (!backup_is_own(context, journal) || !anything_at(source)) {
    throw LauncherError("cannot undo the installation: the previous " + item +
                        " is missing from its work directory and from the installation's backup");
  }
  const fs::path work = work_dir(context, journal);
  const fs::path back = item_path(work, kWorkBack);
  std::error_code ec;
  fs::create_directories(back, ec);
  if (ec) throw io_failure("create directory", back, ec);
  const fs::path copy = item_path(back, item);
  if (anything_at(copy)) hooked_remove(context, copy);
  hooked_copy(context, source, copy);
  flush_trees({copy}, context.keep_alive_function());
  const fs::path target = item_path(context.paths.root, item);
  if (!(item == kVersionFile && is_regular(target)) && anything_at(target)) {
    move_into(context, target, item_path(work, kWorkFailed));
  }
  hooked_rename(context, copy, target);
}

}  // namespace

fs::path item_path(const fs::path& dir, std::string_view item) { return dir / path_from_utf8(item); }

fs::path replacing_dir(const InstallPaths& paths) { return item_path(paths.state_dir, "replacing"); }

bool anything_at(const fs::path& path) {
  std::error_code ec;
  auto status = fs::symlink_status(path, ec);
  return !ec && status.type() != fs::file_type::not_found;
}

void hooked_copy(const UpdateContext& context, const fs::path& source, const fs::path& target) {
  context.env.before_file_operation(FileOperation::copy, source, target);
  copy_path(source, target, context.keep_alive_function());
}

void hooked_remove(const UpdateContext& context, const fs::path& path) {
  context.env.before_file_operation(FileOperation::remove, path, fs::path());
  remove_path(path);
}

void hooked_rename(const UpdateContext& context, const fs::path& source, const fs::path& target) {
  context.env.before_file_operation(FileOperation::rename, source, target);
  platform::rename_entry(source, target);
}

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

void roll_forward(const UpdateContext& context, const InstallJournal& journal) {
  const fs::path& root = context.paths.root;
  const fs::path work = work_dir(context, journal);
  const fs::path fresh = item_path(work, kWorkNew);
  const fs::path aside = item_path(work, kWorkOld);
  for (const std::string& item : journal.items) {
    const Place place = place_of(context, journal, item);
    if (place == Place::swapped) continue;  // in its place already
    if (place != Place::untouched && place != Place::aside) {
      throw LauncherError("cannot complete the installation: " + item + " is missing from its work directory");
    }
    const fs::path source = item_path(fresh, item);
    const fs::path target = item_path(root, item);
    const fs::path kept = item_path(aside, item);
    if (item == kVersionFile && is_regular(target)) {
      // Never a moment without a version file: the previous one is kept as a copy (made under
      // another name and renamed, so a copy cut short is never taken for the previous file) and
      // the new one renamed over it in one step.
      if (!anything_at(kept)) {
        fs::path copy = kept;
        copy += ".copy";
        if (anything_at(copy)) hooked_remove(context, copy);
        hooked_copy(context, target, copy);
        platform::flush_file(copy);
        hooked_rename(context, copy, kept);
      }
    } else if (anything_at(target)) {
      // The previous item goes aside; when one is aside already, this is not it: it goes to "failed".
      move_into(context, target, anything_at(kept) ? item_path(work, kWorkFailed) : aside);
    }
    hooked_rename(context, source, target);
  }
  // Obsolete items are moved aside, never deleted in place. One that cannot be moved (an open
  // debug log) only stays: the client does not need it gone.
  for (std::string_view name : OBSOLETE_ITEMS) {
    const fs::path path = item_path(root, name);
    if (!anything_at(path)) continue;
    try {
      move_into(context, path, item_path(work, kWorkObsolete));
      log(context.paths, "Removed obsolete startup item: " + std::string(name));
    } catch (const std::exception& e) {
      log(context.paths, "Obsolete startup item kept: " + std::string(name) + ": " + e.what());
    }
  }
  flush_swap_dirs(context, journal);
}

std::exception_ptr roll_back(const UpdateContext& context, const InstallJournal& journal) {
  const fs::path& root = context.paths.root;
  const fs::path work = work_dir(context, journal);
  const fs::path aside = item_path(work, kWorkOld);
  std::exception_ptr first_failure;
  auto attempt = [&](auto&& step) {
    try {
      step();
    } catch (...) {
      if (!first_failure) first_failure = std::current_exception();
    }
  };
  for (std::string_view name : OBSOLETE_ITEMS) {
    const fs::path moved = item_path(item_path(work, kWorkObsolete), name);
    const fs::path place = item_path(root, name);
    if (anything_at(moved) && !anything_at(place)) attempt([&] { hooked_rename(context, moved, place); });
  }
  for (auto it = journal.items.rbegin(); it != journal.items.rend(); ++it) {
    const Place place = place_of(context, journal, *it);
    const fs::path kept = item_path(aside, *it);
    const fs::path target = item_path(root, *it);
    if ((place == Place::aside || place == Place::swapped) && anything_at(kept)) {
      attempt([&] {
        // version.json goes back in one step, over the new one; any other item's place is cleared first.
        if (!(*it == kVersionFile && is_regular(target) && is_regular(kept)) && anything_at(target)) {
          move_into(context, target, item_path(work, kWorkFailed));
        }
        hooked_rename(context, kept, target);
      });
    } else if (place == Place::unknown && had_previous(context, journal, *it)) {
      attempt([&] { copy_back_from_backup(context, journal, *it); });
    }
    // Otherwise it never left its place, an undo put it back, or the installation added it (it stays).
  }
  if (!first_failure) attempt([&] { flush_swap_dirs(context, journal); });
  return first_failure;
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

JournalRecovery recover_interrupted_installation(const UpdateContext& context) {
  const fs::path file = install_journal_path(context.paths);
  if (!anything_at(file)) return JournalRecovery::nothing;
  InstallJournal journal;
  try {
    // The journal is only ever renamed into place: anything else at its name (a link, a FIFO, a
    // directory) is no launcher's journal, and is never opened.
    if (!is_regular(file)) throw LauncherError("install journal is not a regular file");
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
    return JournalRecovery::nothing;
  }
  if (journal.phase == "install") {
    try {
      roll_forward(context, journal);
      finish_install_journal(context, journal, /*undone=*/false);
      log(context.paths, "Completed the interrupted installation of " + journal.version);
      return JournalRecovery::completed;
    } catch (const std::exception& e) {
      log(context.paths, "Completing the interrupted installation of " + journal.version + " failed: " + e.what());
    }
  }
  undo_installation(context, journal);
  log(context.paths, "Undid the interrupted installation of " + journal.version);
  return JournalRecovery::undone;
}

ClientInPlace client_in_place(const UpdateContext& context) {
  try {
    const fs::path file = install_journal_path(context.paths);
    if (!is_regular(file)) return ClientInPlace::neither;
    const InstallJournal journal = parse_journal(file);
    require_work_dirs_below_state_dir(context, journal);
    bool previous = true, installed = true;
    for (const std::string& item : journal.items) {
      const Place place = place_of(context, journal, item);
      const bool added = !had_previous(context, journal, item);
      previous =
          previous && (place == Place::untouched || place == Place::moved_back || (added && place == Place::swapped));
      installed = installed && place == Place::swapped;
    }
    if (installed && !journal.items.empty()) return ClientInPlace::installed;
    return previous ? ClientInPlace::previous : ClientInPlace::neither;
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
