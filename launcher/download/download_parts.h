// The parts of a ranged download: their plan, their files' names, and their joining and removal.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

#include "launcher/base/update_context.h"
#include "launcher/download/download_limits.h"

namespace brellium {

struct DownloadPart {
  std::size_t index = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // inclusive
};

// Ranges of DOWNLOAD_RANGE_PART_SIZE bytes covering [0, total), the last one possibly shorter,
// one part at a time so the download never holds the plan whole: the number of parts, and part
// `index` of them.
std::size_t download_part_count(std::uint64_t total);
DownloadPart download_part_at(std::uint64_t total, std::size_t index);

// temp_target's directory / (temp_target's name + ".part-" + index zero-padded to 5 digits).
std::filesystem::path part_file_path(const std::filesystem::path& temp_target, std::size_t index);

// Removes everything in temp_target's directory whose name is temp_target's name + ".part-"
// followed by anything. Throws IoError when something cannot be removed.
void _cleanup_download_parts(const std::filesystem::path& temp_target);

// Runs `body`, then `remove_parts(false)`; when `body` fails, `remove_parts(true)`, a failure of
// which is dropped, and the body's failure is rethrown (the next attempt clears leftovers first).
void run_then_remove_parts(const std::function<void()>& body,
                           const std::function<void(bool after_failure)>& remove_parts);

// Writes the part files 0 .. part_count - 1 one after the other into `temp_target`, the progress
// window serviced after every block. Throws IoError.
void join_download_parts(const std::filesystem::path& temp_target, std::size_t part_count,
                         const UpdateContext& context);

}  // namespace brellium
