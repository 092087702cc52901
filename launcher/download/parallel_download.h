// The ranged parallel download: a large package from a server that serves byte ranges is
// fetched as 512 KiB ranges by up to 12 worker threads, each into its own part file, and joined.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "launcher/download/download_context.h"

namespace brellium {

struct DownloadPart {
  std::size_t index = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // inclusive
};

// Ranges of DOWNLOAD_RANGE_PART_SIZE bytes covering [0, total), the last one possibly shorter,
// one part at a time so the download never holds the plan whole: the number of parts, and part
// `index` of them.
std::size_t _download_part_count(std::uint64_t total);
DownloadPart _download_part_at(std::uint64_t total, std::size_t index);

// temp_target's directory / (temp_target's name + ".part-" + index zero-padded to 5 digits).
std::filesystem::path _part_file_path(const std::filesystem::path& temp_target, std::size_t index);

// Removes everything in temp_target's directory whose name is temp_target's name + ".part-"
// followed by anything. Throws IoError when something cannot be removed.
void _cleanup_download_parts(const std::filesystem::path& temp_target);

// Bytes as MB with exactly one decimal ("%.1f" of bytes / 1048576).
std::string _format_mb(std::uint64_t bytes);

// Fetches bytes start..end (inclusive) of `url` into `part_path` with the curl tool when the
// search path has one (up to three runs of at most `tool_seconds` each), else with the built-in
// client (one attempt, `read_timeout_seconds` per read). Returns the byte count (always
// end - start + 1) or throws. Safe to run on several threads at once: touches only `part_path`,
// its own child process or connection and the search path.
std::uint64_t _download_range_part(const std::string& url, const std::filesystem::path& part_path,
                                   std::uint64_t start, std::uint64_t end,
                                   int read_timeout_seconds = DOWNLOAD_TIMEOUT_SECONDS,
                                   int tool_seconds = DOWNLOAD_RANGE_TIMEOUT_SECONDS);

// Returns false at once (nothing downloaded) when the probe says the server does not qualify;
// true when `temp_target` now holds the whole package; throws when a qualifying download fails.
// A total whose parts and joined file would not fit in the free space fails before any range
// request. After the first failed part no further part is started (the running ones finish).
// Part files are removed before and after, whatever the outcome.
bool _parallel_download_update(const std::string& url, const std::filesystem::path& temp_target,
                               const DownloadContext& context);

}  // namespace brellium
