#include "launcher/install/install_swap.h"

#include <algorithm>
#include <system_error>

#include "launcher/base/errors.h"
#include "launcher/base/json_record.h"
#include "launcher/base/log.h"
#include "launcher/base/platform.h"
#include "launcher/base/text.h"
#include "launcher/install/flush_tree.h"

namespace brellium {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kVersionFile = "version.json";

bool same_bytes(const fs::path& a, const fs::path& b) {
  try {
    return is_regular_entry(a) && is_regular_entry(b) &&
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
  if (!(item == kVersionFile && is_regular_entry(target)) && anything_at(target)) {
    move_into(context, target, item_path(work, kWorkFailed));
  }
  hooked_rename(context, copy, target);
}

}  // namespace

fs::path work_dir(const UpdateContext& context, const InstallJournal& journal) {
  return item_path(replacing_dir(context.paths), journal.work);
}

fs::path backup_dir(const UpdateContext& context, const InstallJournal& journal) {
  return item_path(context.paths.backup_dir, journal.backup);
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
    if (item == kVersionFile && is_regular_entry(target)) {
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
        if (!(*it == kVersionFile && is_regular_entry(target) && is_regular_entry(kept)) && anything_at(target)) {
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

ClientInPlace client_in_place(const UpdateContext& context, const InstallJournal& journal) {
  try {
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

}  // namespace brellium
