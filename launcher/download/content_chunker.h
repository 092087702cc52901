// Content-defined chunking of a package file: a gear rolling hash (FastCDC-style, normalised)
// cuts the bytes where their content says, so an insertion or a change moves only the cuts near
// it and the chunks around it stay the same in the old and the new package. A ZIP file is also
// cut where each member record and the central directory begin (read from its own central
// directory), so an unchanged member gives the same chunks in every release and a changed small
// member costs only its own bytes. The publisher and the launcher use this one cutter; its sizes
// are written into every chunk map.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "launcher/download/sha256_file.h"

namespace brellium {

inline constexpr std::uint32_t CHUNK_MIN_SIZE = 16384;      // 16 KiB, except the file's last chunk
inline constexpr std::uint32_t CHUNK_AVERAGE_SIZE = 65536;  // 64 KiB, the aim of the cut masks
inline constexpr std::uint32_t CHUNK_MAX_SIZE = 262144;     // 256 KiB, a cut is forced there

struct ContentChunk {
  std::uint64_t offset = 0;
  std::uint32_t size = 0;
  Sha256Digest sha256{};
  bool operator==(const ContentChunk&) const = default;
};

// The length of the first chunk of `data` (`size` bytes): between CHUNK_MIN_SIZE and
// CHUNK_MAX_SIZE, or `size` when that is not more than CHUNK_MIN_SIZE. The caller passes at least
// CHUNK_MAX_SIZE bytes unless the data ends within them.
std::size_t content_cut(const std::uint8_t* data, std::size_t size);

// Where the member records and the central directory of a ZIP file of `size` bytes begin, in
// order, read through `read_at(offset, size, out)` (false when it cannot read); empty when the
// bytes are not a ZIP file with a plain (not ZIP64) end record, or its directory is implausible.
std::vector<std::uint64_t> zip_record_offsets(
    std::uint64_t size, const std::function<bool(std::uint64_t offset, std::size_t size, char* out)>& read_at);

// Every chunk of the bytes, in order, each with its SHA-256.
std::vector<ContentChunk> chunk_bytes(std::string_view bytes);

// Every chunk of the file, read in blocks (memory stays within about 2 MiB whatever the file's
// size); `keep_alive` (when given) runs after every block. Throws IoError. `whole_file` (when
// given) receives the SHA-256 of the whole file, computed in the same pass.
std::vector<ContentChunk> chunk_file(const std::filesystem::path& path, const std::function<void()>& keep_alive = {},
                                     Sha256Digest* whole_file = nullptr);

}  // namespace brellium
