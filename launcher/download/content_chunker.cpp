#include "launcher/download/content_chunker.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>

#include "launcher/base/errors.h"

namespace brellium {

namespace {

// The gear table: 256 fixed pseudo-random 64-bit values (splitmix64 from a fixed seed). Every
// publisher and launcher must compute the same table: never change the seed or the generator.
constexpr std::array<std::uint64_t, 256> make_gear_table() {
  std::array<std::uint64_t, 256> table{};
  std::uint64_t state = 0x6272656c6c69756dULL;  // fixed seed
  for (auto& value : table) {
    state += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    value = z ^ (z >> 31);
  }
  return table;
}
constexpr std::array<std::uint64_t, 256> GEAR = make_gear_table();

// Normalised chunking: before the average size a cut needs 18 zero bits (rarer), after it 14
// (more frequent), so chunk sizes gather around 64 KiB. The bits are the hash's top ones, which
// depend on the last 64 bytes seen.
constexpr std::uint64_t top_bits(int count) { return ~std::uint64_t{0} << (64 - count); }
constexpr std::uint64_t MASK_BEFORE_AVERAGE = top_bits(18);
constexpr std::uint64_t MASK_AFTER_AVERAGE = top_bits(14);

constexpr std::size_t READ_BLOCK = 1048576;

}  // namespace

std::size_t content_cut(const std::uint8_t* data, std::size_t size) {
  if (size <= CHUNK_MIN_SIZE) return size;
  const std::size_t limit = std::min<std::size_t>(size, CHUNK_MAX_SIZE);
  const std::size_t normal = std::min<std::size_t>(limit, CHUNK_AVERAGE_SIZE);
  std::uint64_t hash = 0;
  std::size_t i = CHUNK_MIN_SIZE;
  for (; i < normal; ++i) {
    hash = (hash << 1) + GEAR[data[i]];
    if ((hash & MASK_BEFORE_AVERAGE) == 0) return i + 1;
  }
  for (; i < limit; ++i) {
    hash = (hash << 1) + GEAR[data[i]];
    if ((hash & MASK_AFTER_AVERAGE) == 0) return i + 1;
  }
  return limit;
}

std::vector<ContentChunk> chunk_bytes(std::string_view bytes) {
  std::vector<ContentChunk> chunks;
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    const std::size_t size = content_cut(data + offset, bytes.size() - offset);
    chunks.push_back({offset, static_cast<std::uint32_t>(size), sha256_bytes(data + offset, size)});
    offset += size;
  }
  return chunks;
}

std::vector<ContentChunk> chunk_file(const std::filesystem::path& path, const std::function<void()>& keep_alive,
                                     Sha256Digest* whole_file) {
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw io_failure("open", path, last_system_error());
  std::optional<Sha256Stream> whole;
  if (whole_file) whole.emplace();
  // The buffer holds the unchunked rest of the last block plus a new block: always at least
  // CHUNK_MAX_SIZE bytes before a cut unless the file ends.
  std::vector<std::uint8_t> buffer(READ_BLOCK + CHUNK_MAX_SIZE);
  std::size_t filled = 0;
  std::size_t start = 0;
  std::uint64_t offset = 0;
  bool at_end = false;
  std::vector<ContentChunk> chunks;
  for (;;) {
    if (!at_end && filled - start < CHUNK_MAX_SIZE) {
      std::memmove(buffer.data(), buffer.data() + start, filled - start);
      filled -= start;
      start = 0;
      in.read(reinterpret_cast<char*>(buffer.data() + filled), static_cast<std::streamsize>(buffer.size() - filled));
      const std::streamsize got = in.gcount();
      if (got > 0 && whole) whole->update(buffer.data() + filled, static_cast<std::size_t>(got));
      filled += static_cast<std::size_t>(got);
      if (!in) {
        if (!in.eof()) throw io_failure("read", path, last_system_error());
        at_end = true;
      }
      if (keep_alive) keep_alive();
    }
    if (start == filled) break;
    const std::size_t size = content_cut(buffer.data() + start, filled - start);
    chunks.push_back({offset, static_cast<std::uint32_t>(size), sha256_bytes(buffer.data() + start, size)});
    offset += size;
    start += size;
  }
  if (whole_file) *whole_file = whole->finish();
  return chunks;
}

}  // namespace brellium
