// The local version file and the ordering of version texts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "launcher/base/install_paths.h"
#include "launcher/base/json_record.h"

namespace brellium {

// The members that decide which signatures the client requires.
inline constexpr const char* SIGNING_MEMBERS[] = {"update.public_key", "update.freshness_key"};

// Reads paths.version_file (UTF-8, optional byte-order mark) as the local version record.
// LauncherError "version.json not found" / "version.json is invalid" (not an object);
// IoError and JsonError (also for invalid UTF-8) pass through. A file that names `update` or one
// of SIGNING_MEMBERS more than once is damaged: LauncherError
// "update.public_key is invalid: version.json names update.public_key more than once" (the
// member's own name first; for a repeated `update`, "update.public_key").
Record load_local_version(const InstallPaths& paths);
// The check load_local_version makes, given the repeated members read_json_file reported.
void refuse_repeated_signing_members(const std::vector<std::string>& repeated_members);

// A version value: one or more non-negative integers of any size, each held as its decimal
// digits without leading zeros ("0" for zero).
using VersionValue = std::vector<std::string>;

// Splits at every "."; each piece keeps its decimal digits of any script (Unicode Nd) at their
// digit values; a piece without digits counts 0. "v2" -> [2], "2-beta3" -> [23], "" -> [0].
VersionValue parse_version(std::string_view text);

// -1, 0 or 1 as `left` is older than, equal to or newer than `right`; missing trailing pieces
// count 0 (1.0 == 1.0.0).
int compare_versions(std::string_view left, std::string_view right);
int compare_versions(const VersionValue& left, const VersionValue& right);

// The digit value (0-9) of a code point of general category Nd, or -1.
int unicode_digit_value(char32_t code_point);

}  // namespace brellium
