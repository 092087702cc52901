/*
 * Splits bytes or a file into chunks and hashes each one. The ZIP scan first yields fixed cut
 * offsets, or none when the data is not a usable ZIP; between two such offsets content_cut picks
 * the lengths from a rolling hash that starts afresh with each chunk. The in-memory path cuts
 * whole segments, while the file path slides a buffer over the stream and limits each cut to the
 * next fixed offset. Both must give identical chunks, since a map made by one is matched against
 * chunks from the other.
 */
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
    // The arithmetic relies on unsigned 64-bit wrap-around, which is defined and the same on every
    // platform.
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
// top_bits(18) is 0xFFFFC00000000000, so a byte ends the chunk with a chance of about 1 in 262144;
// over the 49152 bytes from the minimum to the average size that cuts roughly one chunk in six.
// With 14 bits the chance rises to 1 in 16384.
constexpr std::uint64_t MASK_BEFORE_AVERAGE = top_bits(18);
constexpr std::uint64_t MASK_AFTER_AVERAGE = top_bits(14);

constexpr std::size_t READ_BLOCK = 1048576;
constexpr std::uint64_t ZIP_DIRECTORY_LIMIT = 67108864;  // a larger central directory is not used

// The casts to uint8_t keep a byte of 0x80 or above from being sign-extended into the result.
std::uint32_t le16(const char* p) {
  return static_cast<std::uint32_t>(static_cast<std::uint8_t>(p[0]) | static_cast<std::uint8_t>(p[1]) << 8);
}
std::uint32_t le32(const char* p) { return le16(p) | le16(p + 2) << 16; }

// Appends the chunks of the segment [start, start + size) of `data` (already in memory).
void chunk_segment(const std::uint8_t* data, std::uint64_t start, std::size_t size, std::vector<ContentChunk>& out) {
  // `data` already points at the segment's first byte; `start` only turns positions into package
  // offsets. content_cut returns at least 1 for a non-empty rest, so the loop ends.
  std::size_t at = 0;
  while (at < size) {
    const std::size_t n = content_cut(data + at, size - at);
    out.push_back({start + at, static_cast<std::uint32_t>(n), sha256_bytes(data + at, n)});
    at += n;
  }
}

}  // namespace

// Finds the end record from the back, then walks the central directory it names. Any inconsistency
// returns an empty list rather than an error, and the callers then cut by content alone.
std::vector<std::uint64_t> zip_record_offsets(std::uint64_t size,
                                              const std::function<bool(std::uint64_t, std::size_t, char*)>& read_at) {
  // The end record: 22 bytes and a comment of at most 65535 bytes, at the very end.
  if (size < 22) return {};
  const std::size_t tail_size = static_cast<std::size_t>(std::min<std::uint64_t>(size, 22 + 65535));
  std::vector<char> tail(tail_size);
  if (!read_at(size - tail_size, tail_size, tail.data())) return {};
  std::optional<std::size_t> end_record;
  // Starts at the last place where 22 bytes still fit and goes down to 0; the test before the
  // decrement keeps the unsigned index from wrapping.
  for (std::size_t i = tail_size - 22 + 1; i-- > 0;) {
    // The signature can also occur by chance in other bytes, so the comment length must lead
    // exactly to the end of the file. Without a comment only i == tail_size - 22 fits.
    if (le32(&tail[i]) == 0x06054b50 && i + 22 + le16(&tail[i + 20]) == tail_size) {
      end_record = i;
      break;
    }
  }
  if (!end_record) return {};
  const char* e = &tail[*end_record];
  const std::uint32_t entries = le16(e + 10);
  const std::uint64_t directory_size = le32(e + 12);
  const std::uint64_t directory_offset = le32(e + 16);
  if (entries == 0xffff || directory_size == 0xffffffffu || directory_offset == 0xffffffffu) return {};  // ZIP64
  // Both values came from 32-bit fields, so their 64-bit sum cannot overflow. The limit also
  // bounds the allocation that follows.
  if (directory_size > ZIP_DIRECTORY_LIMIT || directory_offset + directory_size > size) return {};
  std::vector<char> directory(static_cast<std::size_t>(directory_size));
  if (!read_at(directory_offset, directory.size(), directory.data())) return {};
  std::vector<std::uint64_t> offsets;
  offsets.reserve(entries + 1);
  std::size_t at = 0;
  for (std::uint32_t n = 0; n < entries; ++n) {
    if (at + 46 > directory.size() || le32(&directory[at]) != 0x02014b50) return {};
    const std::uint64_t local = le32(&directory[at + 42]);
    if (local >= directory_offset) return {};
    offsets.push_back(local);
    // An entry is 46 fixed bytes, then name, extra field and comment, each with its own length.
    // Bad lengths may carry `at` past the end; the check at the top of the next pass catches that
    // before anything is read.
    at += 46 + le16(&directory[at + 28]) + le16(&directory[at + 30]) + le16(&directory[at + 32]);
  }
  offsets.push_back(directory_offset);
  // Directory entries need not follow the order of the records in the file, and the callers walk
  // the cuts forward only.
  std::sort(offsets.begin(), offsets.end());
  offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
  return offsets;
}

std::size_t content_cut(const std::uint8_t* data, std::size_t size) {
  if (size <= CHUNK_MIN_SIZE) return size;
  const std::size_t limit = std::min<std::size_t>(size, CHUNK_MAX_SIZE);
  const std::size_t normal = std::min<std::size_t>(limit, CHUNK_AVERAGE_SIZE);
  std::uint64_t hash = 0;
  // The first 16384 bytes are never hashed, since no cut may fall there. The earliest cut the hash
  // can make gives a chunk of 16385 bytes.
  std::size_t i = CHUNK_MIN_SIZE;
  for (; i < normal; ++i) {
    // Each shift moves older bytes up by one bit, so after 64 steps a byte has left the hash. This
    // is what lets cuts fall into step again after an insertion.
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
  std::vector<std::uint64_t> cuts =
      zip_record_offsets(bytes.size(), [&](std::uint64_t offset, std::size_t size, char* out) {
        if (offset + size > bytes.size()) return false;
        std::memcpy(out, bytes.data() + offset, size);
        return true;
      });
  // The end closes the last segment. For empty input it is 0, which the loop skips, so no chunk
  // results.
  cuts.push_back(bytes.size());
  std::vector<ContentChunk> chunks;
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  std::uint64_t start = 0;
  for (std::uint64_t cut : cuts) {
    if (cut <= start) continue;
    chunk_segment(data + start, start, static_cast<std::size_t>(cut - start), chunks);
    start = cut;
  }
  return chunks;
}

std::vector<ContentChunk> chunk_file(const std::filesystem::path& path, const std::function<void()>& keep_alive,
                                     Sha256Digest* whole_file) {
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw io_failure("open", path, last_system_error());
  std::error_code size_ec;
  const std::uint64_t file_size = std::filesystem::file_size(path, size_ec);
  if (size_ec) throw io_failure("inspect", path, size_ec);
  std::vector<std::uint64_t> cuts =
      zip_record_offsets(file_size, [&](std::uint64_t offset, std::size_t size, char* out) {
        // A short read leaves the stream in a failed state in which later seeks and reads do
        // nothing, so the state is cleared before each use, and again before the main pass.
        in.clear();
        in.seekg(static_cast<std::streamoff>(offset));
        in.read(out, static_cast<std::streamsize>(size));
        return in.gcount() == static_cast<std::streamsize>(size);
      });
  in.clear();
  in.seekg(0);
  std::size_t next_cut = 0;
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
    // Refilling below CHUNK_MAX_SIZE ensures that content_cut never takes the end of the buffer
    // for the end of the file. At most 262143 bytes are carried over, which leaves room for more
    // than a full READ_BLOCK.
    if (!at_end && filled - start < CHUNK_MAX_SIZE) {
      std::memmove(buffer.data(), buffer.data() + start, filled - start);
      filled -= start;
      start = 0;
      in.read(reinterpret_cast<char*>(buffer.data() + filled), static_cast<std::streamsize>(buffer.size() - filled));
      const std::streamsize got = in.gcount();
      // Only the newly read bytes are hashed; the carried-over ones were hashed when they arrived.
      if (got > 0 && whole) whole->update(buffer.data() + filled, static_cast<std::size_t>(got));
      filled += static_cast<std::size_t>(got);
      // The last read usually comes up short and sets both eof and fail although its bytes are
      // valid, so they are counted first and only a failure without eof is an error.
      if (!in) {
        if (!in.eof()) throw io_failure("read", path, last_system_error());
        at_end = true;
      }
      if (keep_alive) keep_alive();
    }
    if (start == filled) break;
    while (next_cut < cuts.size() && cuts[next_cut] <= offset) ++next_cut;
    // content_cut sees the next fixed offset as the end of its data, just as at the end of a
    // segment in chunk_bytes. If that offset is 10000 bytes ahead, the chunk is those 10000 bytes,
    // although the minimum is larger.
    std::size_t available = filled - start;
    if (next_cut < cuts.size())
      available = static_cast<std::size_t>(std::min<std::uint64_t>(available, cuts[next_cut] - offset));
    const std::size_t size = content_cut(buffer.data() + start, available);
    chunks.push_back({offset, static_cast<std::uint32_t>(size), sha256_bytes(buffer.data() + start, size)});
    offset += size;
    start += size;
  }
  // Written only after the whole file was read, so a throw leaves the caller's digest untouched.
  if (whole_file) *whole_file = whole->finish();
  return chunks;
}

}  // namespace brellium
