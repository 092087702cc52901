// The swap of an installation: whole items moved by renames between the install root and its
// work directory (STATE_DIR / "replacing" / <stamp>: the package's copies in "new", the previous
// items in "old", new items moved out again in "failed", obsolete items in "obsolete", previous
// items copied back from the backup in "back"). Every move is a whole rename, so where each item
// lies tells how far the swap, or its undo, got: the swap goes forward (roll_forward) or back
// (roll_back) from any point, and the install root then holds the previous client or the new one
// whole. The journal (install_journal.h) records the plan below before the first item moves.
#pragma once

#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/install/install_file_ops.h"
#include "launcher/install/install_package.h"

namespace brellium {

// The work directory's parts (below STATE_DIR / "replacing" / <stamp>).
inline constexpr std::string_view kWorkNew = "new";            // the package's items, copied
inline constexpr std::string_view kWorkOld = "old";            // the previous items, moved aside
inline constexpr std::string_view kWorkFailed = "failed";      // new items moved out by an undo
inline constexpr std::string_view kWorkObsolete = "obsolete";  // obsolete items moved aside
inline constexpr std::string_view kWorkBack = "back";          // previous items copied back from the backup

// What an installation swaps, as its journal records it.
struct InstallJournal {
  std::string version;             // the version being installed (for the log)
  std::string work;                // the work directory's name below STATE_DIR / "replacing"
  std::string backup;              // the backup directory's name below BACKUP_DIR
  std::vector<std::string> items;  // the managed items swapped, in order (version.json last)
  std::string phase = "install";   // "install" or "rollback"
  // The swapped items that had a previous item in the install root (a copy of each is in the
  // backup). A journal of an earlier launcher lacks it: the backup's items are taken instead.
  std::vector<std::string> previous;
  bool previous_listed = false;  // the journal lists them (`previous` is then authoritative)
  // platform::entry_identity of the backup directory this installation made: only that directory
  // is ever restored from or removed by the undo ("" in a journal of an earlier launcher: never).
  std::string backup_id;
  // The backup directory's name (below BACKUP_DIR) a restoration installs the client from; "" for
  // an installation of a package.
  std::string restored_from;
};

// The client the install root holds whole by the evidence of the journal and its work directory:
// the previous one (every item back or never moved; items the installation added may be there
// too), the new one (every item swapped), or neither (mixed, or the journal cannot be used).
enum class ClientInPlace { neither, previous, installed };

// STATE_DIR / "replacing" / journal.work, and BACKUP_DIR / journal.backup.
std::filesystem::path work_dir(const UpdateContext& context, const InstallJournal& journal);
std::filesystem::path backup_dir(const UpdateContext& context, const InstallJournal& journal);

// The journal's work directory, "replacing" and the work directory's parts are plain directories
// (no link or junction) below the state directory, or not there. Throws LauncherError "install
// journal names a work directory that is a link or outside the state directory" otherwise: a planted
// journal with a link there would move files in from elsewhere and remove a folder outside the root.
void require_work_dirs_below_state_dir(const UpdateContext& context, const InstallJournal& journal);

// The backup directory is the one this installation made (its identity is the journal's
// backup_id), and no link: only that one is restored from or removed.
bool backup_is_own(const UpdateContext& context, const InstallJournal& journal);

// Whether `item` had a previous item in the install root when the installation began (the journal's
// list; for a journal of an earlier launcher, whether the backup holds it).
bool had_previous(const UpdateContext& context, const InstallJournal& journal, const std::string& item);

// Moves each item the journal lists that is still in the work directory into its place (the
// previous one aside first; version.json kept as a copy and renamed over in one step), then moves
// the obsolete items aside; an obsolete item that cannot be moved is logged as "Obsolete startup
// item kept: <name>: <failure>" and stays. An item counts as in place only when the work directory
// shows it was swapped (its previous item aside, or none): one whose copy is missing although its
// previous item never left ("cannot complete the installation: <item> is missing from its work
// directory", a LauncherError) stops the completion. Throws the first failure of a managed item.
void roll_forward(const UpdateContext& context, const InstallJournal& journal);

// Moves every previous item the work directory holds back into its place (the new item, if any,
// into "failed" first) and the obsolete items back; an item whose previous one never left its
// place (version.json included, whose copy in "old" is only a copy) is not touched, and one whose
// previous item is lost from the work directory is copied back from this installation's own backup
// (into "back", then renamed into place). Goes on after a failure and returns the first one (null
// when all went back).
std::exception_ptr roll_back(const UpdateContext& context, const InstallJournal& journal);

// The client the install root holds whole by the evidence of `journal` and its work directory (see
// ClientInPlace); `neither` when its work directories cannot be used. Reads only; never throws.
ClientInPlace client_in_place(const UpdateContext& context, const InstallJournal& journal);

}  // namespace brellium
