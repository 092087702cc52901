// Where the chunks of a new package can be found on disk before anything is fetched: an older
// package of the download directory (indexed with the cutter) and what an interrupted download of
// the same package left (its verified chunks kept in one ".part-reuse" file, the rest removed).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <future>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "launcher/base/update_context.h"
#include "launcher/download/chunk_map.h"
#include "launcher/download/content_chunker.h"

namespace brellium {

// Where a chunk of the new package can be read locally: a file and the chunk's offset in it.
struct ChunkSource {
  std::size_t file = 0;  // index into LocalChunks::files
  std::uint64_t offset = 0;
};

// The chunks of a map found locally.
struct LocalChunks {
  std::vector<std::filesystem::path> files;        // the files chunks are read from
  std::vector<std::optional<ChunkSource>> source;  // per chunk of the map; nothing: to be fetched
  std::string reused_from;                         // names of the files that give chunks, for the log
};

// The other non-empty "brellium_client_*.zip" files of `dir` worth indexing for a new package of
// `package_size` bytes (0: not known): none larger than OLDER_PACKAGE_SIZE_FACTOR times it, the
// nearest in size first, then the newest.
std::vector<std::filesystem::path> older_packages(const std::filesystem::path& dir, std::uint64_t package_size);

// True when an interrupted download of `temp_target` left a non-empty ".part" file or any
// ".part-*" file.
bool has_download_leftovers(const std::filesystem::path& temp_target);

// An older package being cut on a thread of its own (while the chunk map travels: neither needs
// the other). The thread neither logs nor touches the window.
// Given up unused (the map could not be fetched, say), it stops the thread after its current
// block, so that leaving never waits for a whole file.
struct PrecutPackage {
  std::filesystem::path path;
  std::shared_ptr<std::atomic<bool>> abandoned = std::make_shared<std::atomic<bool>>(false);
  std::future<std::vector<ContentChunk>> chunks;
  PrecutPackage(std::filesystem::path path);
  PrecutPackage(const PrecutPackage&) = delete;
  PrecutPackage& operator=(const PrecutPackage&) = delete;
  ~PrecutPackage() { *abandoned = true; }
};

// Indexes the candidates in order (at most OLD_PACKAGES_TRIED of them) until one shares a chunk
// with the map; its chunks become sources of `local`; a candidate that is `precut` takes its
// chunks from there (the window serviced while they are awaited). A package that cannot be read
// is logged and skipped.
void take_chunks_from_older_package(const ChunkMap& map, const std::vector<std::filesystem::path>& candidates,
                                    LocalChunks& local, const UpdateContext& context, PrecutPackage* precut = nullptr);

// The leftovers of an interrupted download of `temp_target` (".part", numbered part files, the
// ".part-reuse" file): the chunks of the map they hold that `local` lacks, each checked against
// its SHA-256, are copied at their package offsets into the ".part-reuse" file, which becomes a
// source; every leftover is removed. Throws IoError.
void salvage_download_leftovers(const ChunkMap& map, const std::filesystem::path& temp_target, LocalChunks& local,
                                const UpdateContext& context);

// The name an interrupted download's verified chunks are kept under, beside the package's
// ".part" file: temp_target + ".part-reuse" (it matches the leftover pattern of part files).
std::filesystem::path reuse_file_path(const std::filesystem::path& temp_target);

// Reads `size` bytes at `offset` of an open file; false when the file is shorter.
bool read_at(std::ifstream& in, std::uint64_t offset, char* data, std::size_t size);

// Older packages indexed at most: each costs a read of the whole file.
inline constexpr std::size_t OLD_PACKAGES_TRIED = 3;
// An older package larger than this many times the new one is not indexed.
inline constexpr std::uint64_t OLDER_PACKAGE_SIZE_FACTOR = 2;

}  // namespace brellium
