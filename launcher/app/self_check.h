// The launcher's self-check mode (`brellium_launcher --self-check`): before a whole-client update
// replaces a client, the new launcher is started from the staged folder in this mode to prove that
// it, its runtime and the modules the release names can start.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "launcher/base/install_paths.h"

namespace brellium {

inline constexpr const char* SELF_CHECK_ARGUMENT = "--self-check";
inline constexpr int EXIT_SELF_CHECK_PASSED = 0;
inline constexpr int EXIT_SELF_CHECK_FAILED = 4;
// The member of the release's version.json that lists the modules the self-check imports besides
// the standard library's `site` and `encodings`.
inline constexpr const char* SELF_CHECK_MODULES_MEMBER = "self_check_modules";

// True when the command line (argument 0 first) is the launcher's and exactly SELF_CHECK_ARGUMENT.
bool is_self_check(const std::vector<std::string>& command_line);

// The modules to import: "encodings", "site", then the strings of `self_check_modules` in the
// version file of `paths` (absent file or member: none). LauncherError "version.json
// self_check_modules is not a list of module names" when the member holds anything else, or the
// file's reading failure.
std::vector<std::string> self_check_modules(const InstallPaths& paths);

// The whole self-check in packaged mode: no update pass, no single-instance lock, no window, no
// log entry. Writes one line to `out` ("brellium_launcher self-check passed: Python 3.13.5, 3
// modules" or "brellium_launcher self-check failed: <reason>") and returns EXIT_SELF_CHECK_PASSED
// or EXIT_SELF_CHECK_FAILED. Never throws.
int run_self_check(const InstallPaths& paths, bool packaged, std::ostream& out);

}  // namespace brellium
