/*
 * Turns a ChunkMap into its binary form and back. Writing appends fixed-width little-endian fields
 * and trusts the map it is given; reading checks everything before it returns a map. The parser
 * settles the total length, magic and cutter sizes first, because Reader does no bounds checks of
 * its own and may only run over bytes already known to be there. It then walks the entries with a
 * running offset, so a returned map has chunks without gaps or overlaps that add up to the package
 * size.
 */
#include "launcher/download/chunk_map.h"

#include <cstring>

#include "launcher/base/errors.h"

namespace brellium {

namespace {

// Shifting the value, rather than copying its memory, gives the same bytes on any host: 16384
// (0x4000) becomes 00 40 00 00.
void put_u32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}
void put_u64(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}
void put_digest(std::string& out, const Sha256Digest& digest) {
  out.append(reinterpret_cast<const char*>(digest.data()), digest.size());
}

class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  std::uint64_t number(int width) {
    std::uint64_t value = 0;
    // The byte goes through uint8_t so that 0x80 and above is not sign-extended over the higher
    // bytes, and is widened to 64 bits before the shift, which reaches 56 for an 8-byte number.
    for (int i = 0; i < width; ++i) value |= std::uint64_t{static_cast<std::uint8_t>(bytes_[at_ + i])} << (8 * i);
    at_ += width;
    return value;
  }
  Sha256Digest digest() {
    Sha256Digest d{};
    std::memcpy(d.data(), bytes_.data() + at_, d.size());
    at_ += d.size();
    return d;
  }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
};

[[noreturn]] void invalid(const std::string& reason) { throw LauncherError("chunk map is invalid: " + reason); }

}  // namespace

std::string serialize_chunk_map(const ChunkMap& map) {
  std::string out;
  out.reserve(CHUNK_MAP_HEAD_SIZE + map.chunks.size() * CHUNK_MAP_ENTRY_SIZE);
  out += CHUNK_MAP_MAGIC;
  put_u32(out, CHUNK_MIN_SIZE);
  put_u32(out, CHUNK_AVERAGE_SIZE);
  put_u32(out, CHUNK_MAX_SIZE);
  put_u64(out, map.package_size);
  put_digest(out, map.package_sha256);
  put_u32(out, static_cast<std::uint32_t>(map.chunks.size()));
  for (const ContentChunk& chunk : map.chunks) {
    put_u64(out, chunk.offset);
    put_u32(out, chunk.size);
    put_digest(out, chunk.sha256);
  }
  return out;
}

ChunkMap parse_chunk_map(std::string_view bytes) {
  if (bytes.size() > CHUNK_MAP_MAX_SIZE) invalid("larger than " + std::to_string(CHUNK_MAP_MAX_SIZE) + " bytes");
  if (bytes.size() < CHUNK_MAP_HEAD_SIZE) invalid("shorter than its head");
  if (bytes.substr(0, CHUNK_MAP_MAGIC.size()) != CHUNK_MAP_MAGIC) invalid("not a chunk map of this format");
  Reader in(bytes.substr(CHUNK_MAP_MAGIC.size()));
  // The declarators are initialised left to right, so these three reads follow the order of the
  // fields in the head.
  const std::uint64_t min = in.number(4), average = in.number(4), max = in.number(4);
  if (min != CHUNK_MIN_SIZE || average != CHUNK_AVERAGE_SIZE || max != CHUNK_MAX_SIZE) {
    invalid("made with another cutter (" + std::to_string(min) + "/" + std::to_string(average) + "/" +
            std::to_string(max) + ")");
  }
  ChunkMap map;
  map.package_size = in.number(8);
  map.package_sha256 = in.digest();
  const std::uint64_t count = in.number(4);
  // Must come before the reserve and the loop: it proves that all entries are present and bounds
  // the memory a forged count could claim. The product is 64-bit, so even a count of 0xffffffff
  // cannot wrap.
  if (bytes.size() != CHUNK_MAP_HEAD_SIZE + count * CHUNK_MAP_ENTRY_SIZE) {
    invalid("its length does not match its " + std::to_string(count) + " chunks");
  }
  if ((count == 0) != (map.package_size == 0)) invalid("chunk count does not fit the package size");
  map.chunks.reserve(static_cast<std::size_t>(count));
  std::uint64_t next = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    ContentChunk chunk;
    chunk.offset = in.number(8);
    chunk.size = static_cast<std::uint32_t>(in.number(4));
    chunk.sha256 = in.digest();
    if (chunk.offset != next) invalid("chunk " + std::to_string(i) + " does not start where the one before ends");
    if (chunk.size == 0 || chunk.size > CHUNK_MAX_SIZE)
      invalid("chunk " + std::to_string(i) + " has a size out of bounds");
    // The earlier passes keep next at or below package_size, so the subtraction cannot wrap, while
    // a sum of next and the size could for a huge package size.
    if (chunk.size > map.package_size - next) invalid("chunks reach past the package size");
    next += chunk.size;
    map.chunks.push_back(chunk);
  }
  if (next != map.package_size) invalid("chunks do not cover the package size");
  return map;
}

}  // namespace brellium
