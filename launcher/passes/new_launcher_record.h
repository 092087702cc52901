// The record of the launcher a whole-client installation put in place (paths.whole_client_file):
// its version, size and SHA-256, and whether it has started since. Its first start records that it
// started; the previous launcher, started by hand while the record still waits, says so.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "launcher/base/update_context.h"
#include "launcher/install/install_package.h"

namespace brellium {

// Whether an installation that swapped `items` is a whole-client one: it replaced the launcher
// `launcher_name` (whole_client_launcher_name(); on Windows that name is also a managed item, which
// an ordinary installation never swaps, the publisher packing no launcher into its package) or an
// entry beyond the managed items. Names compare as the file system does.
bool is_whole_client_swap(const std::vector<std::string>& items, const std::string& launcher_name);

// Once a whole-client installation of `version` is on the disk (installed, or completed by the
// repair): records durably (write_file_atomically) that the launcher now in the root, by its size
// and SHA-256, is that version's and has not started yet ("started": false). Nothing when the root
// holds no launcher. A failure is logged ("Whole-client record not written: <reason>"), never thrown.
void record_new_launcher(const UpdateContext& context, const std::string& version);

// The step of every repair that completes an interrupted installation, the start's and the one an
// installation makes before its own (repair_from_install_journal's `completed`, install_package's
// `repaired`): a whole-client one's launcher awaits its first start (record_new_launcher) as after
// an uninterrupted one; a restoration from a backup (InstallJournal::restored_from) puts back a
// launcher that has started before, and awaits none. `context` outlives the step.
RepairCompleted await_repaired_launcher(const UpdateContext& context);

// The version whose launcher the record says has not started yet, while the root's launcher is still
// that one (same size and SHA-256); nothing otherwise (no record, started, another launcher in place,
// or a record or a launcher that cannot be read, logged as "Whole-client record ignored: <reason>").
// Never throws.
std::optional<std::string> pending_new_launcher(const UpdateContext& context);

// Early in every start, after the repair of an interrupted installation and before the update
// passes, with the running program's path and its platform::entry_identity taken when the process
// began (the repair may have moved it aside since). While the record waits:
// - when the running program is the root's launcher (whole_client_launcher_name(), the same entry):
//   the record is rewritten durably as started, and "New launcher started: <version>" logged;
// - when it is the previous launcher (previous_launcher_name()), or the old launcher started under
//   the root launcher's name whose place the repair gave to the new one: "New launcher <version> has
//   not started since its installation: the previous launcher runs the client" logged; the record
//   keeps waiting.
// Either line also goes into the diagnostics record as "launcher_start". A record whose launcher is
// no longer in the root (a backup restored over it) is removed, logged as "Whole-client record
// removed: the launcher in place is not the one of <version>"; a launcher that cannot be read (a
// scanner holding it) leaves it waiting ("Whole-client record ignored: <reason>"). The record is read and rewritten or
// removed under the update lock (try_update_lock): while another launcher holds it, nothing is
// noted, and a later start notes it. Never throws.
void note_launcher_start(const UpdateContext& context, const std::filesystem::path& executable,
                         const std::string& executable_identity);

}  // namespace brellium
