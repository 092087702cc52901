// The installation journal: the record of what an installation is about to swap (install_swap.h),
// written before the first item leaves its place and removed after the last one is in. A launcher
// killed at any point leaves the journal behind, and the next start completes the swap (phase
// "install") or undoes it (phase "rollback", or a completion that fails) before anything else:
// the install root then holds the previous client or the new one whole, never a mix.
#pragma once

#include <filesystem>
#include <optional>

#include "launcher/install/install_swap.h"

namespace brellium {

// The journal's file name in the state directory.
inline constexpr const char* INSTALL_JOURNAL_FILE = "install_journal.json";

// What the next start found and did.
enum class JournalRepair { nothing, completed, undone };

std::filesystem::path install_journal_path(const InstallPaths& paths);
// True when an installation's journal is in the state directory (an installation is running, or
// one was interrupted).
bool has_install_journal(const InstallPaths& paths);

// Writes the journal beside its place and renames it there (through Env::before_file_operation, as
// FileOperation::rename).
void write_install_journal(const UpdateContext& context, const InstallJournal& journal);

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
// next try. The caller holds the update lock. `completed`, when given, is called once a completed
// swap is on the disk, while the journal is still there (a kill then leaves it to the next repair,
// which calls it again); it never throws.
JournalRepair repair_from_install_journal(const UpdateContext& context, const RepairCompleted& completed = {});

// The journal in the state directory, or nothing when there is none or it cannot be read as one.
// Reads only; never throws.
std::optional<InstallJournal> read_install_journal(const InstallPaths& paths);

// The client the install root holds whole while the journal in the state directory is there (see
// ClientInPlace); `neither` when there is no usable journal. Reads only; never throws.
ClientInPlace client_in_place(const UpdateContext& context);

// A text that changes whenever an installation's swap moves anything (the journal rewritten, an
// item moved into or out of a work directory): a waiting launcher tells a slow holder from a
// stopped one by it. Never throws.
std::string swap_activity(const InstallPaths& paths);

}  // namespace brellium
