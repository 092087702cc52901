// The proof that a whole-client release starts: its launcher, run from the staged folder in
// self-check mode, before anything of the installed client is given up.
#pragma once

#include <filesystem>
#include <string>

#include "launcher/base/update_context.h"

namespace brellium {

// The file name of the launcher executable in a whole-client package ("brellium_launcher.exe" on
// Windows, "brellium_launcher" elsewhere).
std::string whole_client_launcher_name();

// Adds the execute permission to the launcher of an unpacked whole-client package, on systems
// other than Windows (a ZIP member is unpacked without its mode bits). Nothing when it is absent.
void mark_launcher_executable(const std::filesystem::path& package_root);

// The fixed name beside it under which the previous launcher is kept ("brellium_launcher.previous.exe",
// "brellium_launcher.previous" elsewhere).
std::string previous_launcher_name();

// Copies the install root's launcher (when there is one) to previous_launcher_name() beside it,
// durably (copied under a temporary name, flushed, renamed over the previous copy, the directory
// flushed), before a whole-client swap: a launcher the swap has moved aside and not yet replaced
// when the process is killed, or a new one that cannot start, leaves the previous one to start
// by hand (it repairs the installation first). A failure is logged ("Previous launcher not kept:
// <reason>"), never thrown. While the root's launcher has never started (pending_new_launcher) and
// a previous one is kept, the kept one stays ("Previous launcher kept as it is: the launcher of
// <version> has not started yet").
void keep_previous_launcher(const UpdateContext& context);

// Runs the launcher of the unpacked whole-client package at `package_root` with
// "--self-check" in that folder, waiting at most Limits::self_check on the Env's clock (then it is
// killed), and logs "Self-check of the new launcher passed: <its line>". LauncherError otherwise,
// the whole update then refused: "whole-client package has no launcher: <name>", "self-check of
// the new launcher failed (status N): <its line or output>", "self-check of the new launcher did
// not end within N seconds", or the reason it could not be started.
void require_passing_self_check(const std::filesystem::path& package_root, const UpdateContext& context);

}  // namespace brellium
