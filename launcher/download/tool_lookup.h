// Finding a program on the executable search path (PATH).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace brellium {

// The first directory entry of PATH (in order; empty entries skipped) that holds a regular file
// named `name` which this process may execute (on Windows: which exists). No PATH: not found.
//
// The launcher has two PATH look-ups on purpose. This one looks for the exact file name the
// download asks for ("curl.exe", then "curl") and skips empty PATH entries, so the transfer tool
// is never taken from the current directory. platform::find_program_on_path (base/platform.h)
// finds the development interpreter as a shell would: an empty entry means the current
// directory, and Windows appends ".exe". Merging them would change one of the two behaviours.
std::optional<std::filesystem::path> find_executable_on_path(const std::string& name);

}  // namespace brellium
