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
  return j;
}

fs::path work_dir(const UpdateContext& context, const InstallJournal& journal) {
  return item_path(replacing_dir(context.paths), journal.work);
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
  for (std::string_view part : {kWorkNew, kWorkOld, kWorkFailed, kWorkObsolete}) {
    const fs::path dir = item_path(work, part);
    if (anything_at(dir)) platform::flush_directory(dir);
  }
  if (anything_at(work)) platform::flush_directory(work);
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
    const fs::path source = item_path(fresh, item);
    if (!anything_at(source)) continue;  // in its place already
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
    const fs::path kept = item_path(aside, *it);
    if (!anything_at(kept)) continue;  // it never left its place, or the installation added it (it stays)
    const fs::path target = item_path(root, *it);
    attempt([&] {
      // version.json goes back in one step, over the new one; any other item's place is cleared first.
      if (!(*it == kVersionFile && is_regular(target) && is_regular(kept)) && anything_at(target)) {
        move_into(context, target, item_path(work, kWorkFailed));
      }
      hooked_rename(context, kept, target);
    });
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
  if (undone) attempt([&] { remove_path(item_path(context.paths.backup_dir, journal.backup)); });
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

}  // namespace brellium
