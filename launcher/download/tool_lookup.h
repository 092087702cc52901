// Finding a program on the executable search path (PATH).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace brellium {

// The first directory entry of PATH (in order; empty entries skipped) that holds a regular file
// named `name` which this process may execute (on Windows: which exists). No PATH: not found.
std::optional<std::filesystem::path> find_executable_on_path(const std::string& name);

}  // namespace brellium
