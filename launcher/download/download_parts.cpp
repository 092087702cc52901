/*
 * Cuts a download of known size into fixed ranges, names a file for each, then joins or clears
 * those files. Count and bounds are worked out afresh from the total and an index. Joining and
 * cleanup find the files by name alone, so both places that build the ".part-" prefix must agree.
 */
#include "launcher/download/download_parts.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <system_error>
#include <vector>

#include "launcher/base/errors.h"
#include "launcher/base/file_system.h"
#include "launcher/base/file_writer.h"
#include "launcher/base/text.h"

namespace brellium {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t JOIN_BLOCK_SIZE = 1048576;

}  // namespace

std::size_t download_part_count(std::uint64_t total) {
  // Rounds up: 524289 + 524287 = 1048576, which gives 2 parts, while a total of 0 gives none.
  return static_cast<std::size_t>((total + DOWNLOAD_RANGE_PART_SIZE - 1) / DOWNLOAD_RANGE_PART_SIZE);
}

DownloadPart download_part_at(std::uint64_t total, std::size_t index) {
  const std::uint64_t start = static_cast<std::uint64_t>(index) * DOWNLOAD_RANGE_PART_SIZE;
  // The index must be below the part count; with a total of 0, total - 1 would wrap.
  return {index, start, std::min(start + DOWNLOAD_RANGE_PART_SIZE - 1, total - 1)};
}

fs::path part_file_path(const fs::path& temp_target, std::size_t index) {
  char digits[32];
  std::snprintf(digits, sizeof digits, "%05zu", index);
  fs::path name = temp_target.filename();
  name += ".part-";
  name += digits;
  return temp_target.parent_path() / name;
}

void _cleanup_download_parts(const fs::path& temp_target) {
  fs::path dir = temp_target.parent_path();
  fs::path prefix = temp_target.filename();
  prefix += ".part-";
  const fs::path::string_type prefix_text = prefix.native();
  std::error_code ec;
  fs::directory_iterator it(dir.empty() ? fs::path(".") : dir, ec), done;
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return;
    throw io_failure("list", dir, ec);
  }
  // Removal waits until the listing is done, so the directory does not change under the iterator.
  std::vector<fs::path> leftovers;
  for (; it != done; it.increment(ec)) {
    const fs::path::string_type name = it->path().filename().native();
    // "followed by anything", which includes nothing
    if (name.compare(0, prefix_text.size(), prefix_text) == 0) leftovers.push_back(dir / it->path().filename());
    if (ec) break;
  }
  // A failed increment turns the iterator into the end one, so only ec tells a broken listing from
  // a finished one.
  if (ec) throw io_failure("list", dir, ec);
  for (const auto& p : leftovers) remove_path(p);
}

void join_download_parts(const fs::path& temp_target, std::size_t part_count, const UpdateContext& context) {
  FileWriter out(temp_target);
  std::vector<char> buffer(JOIN_BLOCK_SIZE);
  for (std::size_t index = 0; index < part_count; ++index) {
    fs::path part_path = part_file_path(temp_target, index);
    errno = 0;
    std::ifstream in(part_path, std::ios::binary);
    if (!in) throw io_failure("open", part_path, last_system_error());
    for (;;) {
      in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
      std::streamsize got = in.gcount();
      // The read that reaches the end fails the stream yet may deliver bytes, so they are written
      // before its state is tested.
      if (got > 0) out.write(buffer.data(), static_cast<std::size_t>(got));
      context.keep_alive();
      if (!in) {
        if (!in.eof()) throw io_failure("read", part_path, last_system_error());
        break;
      }
    }
  }
  out.close();
}

void run_then_remove_parts(const std::function<void()>& body,
                           const std::function<void(bool after_failure)>& remove_parts) {
  try {
    body();
  } catch (...) {
    try {
      remove_parts(true);
    } catch (...) {
      // The body's failure is the one worth reporting.
    }
    throw;
  }
  // Outside the try, so a failed removal here reaches the caller and does not start a second one.
  remove_parts(false);
}

}  // namespace brellium
