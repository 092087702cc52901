// The two transports of one byte range of a package: the curl tool when the search path has one
// that can be started, else the launcher's own HTTP client.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "launcher/base/env.h"
#include "launcher/download/download_limits.h"

namespace brellium {

class TransferMeter;

// Fetches bytes start..end (inclusive) of `url` into `part_path` with the curl tool when the
// search path has one (up to three runs of at most `tool_seconds` each), else with the built-in
// client (one attempt, `read_timeout_seconds` per read), both limits as `env` has them. A tool that cannot be started
// at all (damaged, not a program, built for another machine, blocked) is no failed transfer: the part, and every later
// one of the process, uses the built-in client instead, and the tool is noted for take_unusable_tool_note(). Returns
// the byte count (always end - start + 1) or throws. Safe to run on several threads at once: touches only `part_path`,
// its own child process or connection and the search path. With a `meter`, the bytes as they
// arrive are counted there, and a meter that has stopped the download ends the part.
std::uint64_t _download_range_part(const std::string& url, const std::filesystem::path& part_path, std::uint64_t start,
                                   std::uint64_t end, Env& env, TransferMeter* meter = nullptr);

// Once per tool that could not be started: the log line saying so ("Transfer tool <path> cannot be
// started, the ranges use the built-in client: <reason>"), for the main thread to log (the range
// workers do not log). Nothing when no tool failed to start since the last call.
std::optional<std::string> take_unusable_tool_note();

}  // namespace brellium
