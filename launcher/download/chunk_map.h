// The chunk map of a package: where the content-defined chunks of the package file lie, each with
// its SHA-256, and the package's own size and SHA-256. The publisher writes it beside the package
// ("brellium_client_<version>.zip.chunks"); the launcher reads it to rebuild a new package from
// the chunks an older package already holds and byte ranges of the rest.
//
// Binary, little-endian, 64-byte head then 44 bytes per chunk:
//   "BRCHUNK1"                      magic and format version
//   u32 min, u32 average, u32 max   the cutter's sizes (must equal this launcher's)
//   u64 package size
//   32 bytes package SHA-256
//   u32 chunk count
//   per chunk: u64 offset, u32 size, 32 bytes SHA-256
// Chunks are contiguous from offset 0, each 1..max bytes, together exactly the package size.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/download/content_chunker.h"
#include "launcher/download/sha256_file.h"

namespace brellium {

// The largest chunk map the launcher reads (a package of about 24 GiB at the average size).
inline constexpr std::uint64_t CHUNK_MAP_MAX_SIZE = 16777216;
inline constexpr std::string_view CHUNK_MAP_MAGIC = "BRCHUNK1";
inline constexpr std::size_t CHUNK_MAP_HEAD_SIZE = 64;
inline constexpr std::size_t CHUNK_MAP_ENTRY_SIZE = 44;

struct ChunkMap {
  std::uint64_t package_size = 0;
  Sha256Digest package_sha256{};
  std::vector<ContentChunk> chunks;
};

// The map's bytes in the format above, with this launcher's cutter sizes.
std::string serialize_chunk_map(const ChunkMap& map);

// Reads a chunk map. Throws LauncherError "chunk map is invalid: " + the reason for anything but
// a well-formed map of this format and cutter no larger than CHUNK_MAP_MAX_SIZE.
ChunkMap parse_chunk_map(std::string_view bytes);

}  // namespace brellium
