// The installation journal: what an installation is about to swap, written before the first item
// leaves its place and removed after the last one is in. The swap moves whole items by renames
// between the install root and its work directory (STATE_DIR / "replacing" / <stamp>: the
// package's copies in "new", the previous items in "old", new items moved out again in "failed",
// obsolete items in "obsolete"), so where each item is tells how far the swap got. A launcher
// killed at any point leaves the journal behind, and the next start completes the swap (phase
// "install") or undoes it (phase "rollback", or a completion that fails) before anything else:
// the install root then holds the previous client or the new one whole, never a mix.
#pragma once

#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/install/install_package.h"

namespace brellium {

// The work directory's parts (below STATE_DIR / "replacing" / <stamp>).
inline constexpr std::string_view kWorkNew = "new";            // the package's items, copied
inline constexpr std::string_view kWorkOld = "old";            // the previous items, moved aside
inline constexpr std::string_view kWorkFailed = "failed";      // new items moved out by an undo
inline constexpr std::string_view kWorkObsolete = "obsolete";  // obsolete items moved aside
inline constexpr std::string_view kWorkBack = "back";          // previous items copied back from the backup

// The journal's file name in the state directory.
inline constexpr const char* INSTALL_JOURNAL_FILE = "install_journal.json";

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
};

// What the next start found and did.
enum class JournalRecovery { nothing, completed, undone };

// The client the install root holds whole by the evidence of the journal and its work directory:
// the previous one (every item back or never moved; items the installation added may be there
// too), the new one (every item swapped), or neither (mixed, or the journal cannot be used).
enum class ClientInPlace { neither, previous, installed };

std::filesystem::path install_journal_path(const InstallPaths& paths);
// True when an installation's journal is in the state directory (an installation is running, or
// one was interrupted).
bool has_install_journal(const InstallPaths& paths);

// Writes the journal beside its place and renames it there (through Env::before_file_operation, as
// FileOperation::rename).
void write_install_journal(const UpdateContext& context, const InstallJournal& journal);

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

// Undoes the swap: marks the journal "rollback" first (a kill during the undo is then undone further
// at the next start; a journal that cannot be rewritten is logged), moves every previous item
// back (roll_back) and finishes the journal, the backup removed. Throws the first failure of the
// restoration; the journal and the backup then stay.
void undo_installation(const UpdateContext& context, InstallJournal& journal);

// After a completed (or, with `undone`, an undone) swap: removes the journal, the work directory
// and, when undone, the backup, which the install root no longer needs (only the backup this
// installation made: one the journal names but did not make stays, "Backup kept: <name> was not
// made by the interrupted installation"). Removals that fail are
// logged as "Install leftovers kept: <failure>".
void finish_install_journal(const UpdateContext& context, const InstallJournal& journal, bool undone);

// Completes or undoes the installation the journal in the state directory describes, if any, and
// logs what it did ("Completed the interrupted installation of <version>", "Undid the interrupted
// installation of <version>"). A journal that cannot be read, or whose work directories are links or
// lie outside the state directory, is logged ("Install journal ignored: <reason>") and removed,
// and nothing it names is touched. Throws the
// failure of an undo that could not put every previous item back; the journal then stays for the
// next try. The caller holds the update lock.
JournalRecovery recover_interrupted_installation(const UpdateContext& context);

// The client the install root holds whole while the journal in the state directory is there (see
// ClientInPlace); `neither` when there is no usable journal. Reads only; never throws.
ClientInPlace client_in_place(const UpdateContext& context);

// A text that changes whenever an installation's swap moves anything (the journal rewritten, an
// item moved into or out of a work directory): a waiting launcher tells a slow holder from a
// stopped one by it. Never throws.
std::string swap_activity(const InstallPaths& paths);

// The file operations of an installation, each through Env::before_file_operation first.
void hooked_copy(const UpdateContext& context, const std::filesystem::path& source,
                 const std::filesystem::path& target);
void hooked_remove(const UpdateContext& context, const std::filesystem::path& path);
// Renames within one file system: the whole item moves at once or not at all.
void hooked_rename(const UpdateContext& context, const std::filesystem::path& source,
                   const std::filesystem::path& target);
// Something, even a dangling link, is at `path`.
bool anything_at(const std::filesystem::path& path);
// `dir` / `item` (a UTF-8 name).
std::filesystem::path item_path(const std::filesystem::path& dir, std::string_view item);
// STATE_DIR / "replacing".
std::filesystem::path replacing_dir(const InstallPaths& paths);

}  // namespace brellium
