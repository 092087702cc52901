// The diagnostics record DIAGNOSTICS_FILE, a snapshot of the last update stage, and the check of
// the install location.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "launcher/base/install_paths.h"
#include "launcher/base/json_record.h"

namespace brellium {

// On Windows with LOCALAPPDATA set and not empty: LOCALAPPDATA / "BrelliumCalc" as composed (not
// resolved). Otherwise none.
std::optional<std::filesystem::path> expected_install_root();

// True when there is no expected root, or paths.root and the expected root are the same directory once
// both are made absolute with links followed (letter case ignored on Windows). False when
// resolving fails.
bool is_expected_install_root(const InstallPaths& paths);

// The caller's members, in order.
using DiagnosticsData = std::vector<std::pair<std::string, Record>>;

// Rewrites paths.diagnostics_file in place: the base members (timestamp, root, executable, frozen,
// expected_install_root, is_expected_install_root, local_version, ui_engine, and "whole_client",
// the object paths.whole_client_file holds, when there is one), then the caller's
// members (one with a base member's name replaces it in place). Never fails: a failure is logged
// as "Diagnostics write skipped: " + its text.
// `mode` gives "frozen" and "executable".
void write_diagnostics(const InstallPaths& paths, RunMode mode, const DiagnosticsData& data);

// The record's text: "{", one "  \"name\": value" line per member, "}", a final line feed;
// non-ASCII characters unescaped. Line feeds only; the file gets the platform's line ending.
std::string diagnostics_text(const Record& record);

// Building blocks, exposed for tests of the Windows rules on every system.
std::optional<std::filesystem::path> expected_install_root_for(bool windows, const std::string& local_app_data);
bool same_install_root(const std::filesystem::path& root, const std::filesystem::path& expected, bool ignore_case);

}  // namespace brellium
