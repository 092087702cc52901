/*
 * Checks that a serialized chunk map parses back to equal fields, and that damaged maps are
 * refused with the expected reason. Both tests start from one seeded sample map. The refusal test
 * copies its bytes for each case, spoils them at fixed offsets of the binary layout and compares
 * the text of the error thrown, so a change of the layout or of the order of the parser's checks
 * shows up here.
 */
#include "launcher/download/chunk_map.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>

#include "launcher/base/errors.h"

namespace brellium {
namespace {

ChunkMap sample_map() {
  std::mt19937_64 engine(7);
  // 1049353 bytes (0x100309) need at least five chunks of at most 262144 bytes, so there is a
  // second entry to spoil, and the low bytes of the package size have known values.
  std::string data((1 << 20) + 777, '\0');
  for (auto& c : data) c = static_cast<char>(engine() & 0xff);
  ChunkMap map;
  map.package_size = data.size();
  map.package_sha256 = sha256_bytes(data.data(), data.size());
  map.chunks = chunk_bytes(data);
  return map;
}

void put_u32_at(std::string& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

TEST(ChunkMap, ReadsBackWhatItWrites) {
  const ChunkMap map = sample_map();
  const std::string bytes = serialize_chunk_map(map);
  EXPECT_EQ(bytes.size(), CHUNK_MAP_HEAD_SIZE + map.chunks.size() * CHUNK_MAP_ENTRY_SIZE);
  const ChunkMap back = parse_chunk_map(bytes);
  EXPECT_EQ(back.package_size, map.package_size);
  EXPECT_EQ(back.package_sha256, map.package_sha256);
  ASSERT_EQ(back.chunks.size(), map.chunks.size());
  for (std::size_t i = 0; i < map.chunks.size(); ++i) {
    EXPECT_EQ(back.chunks[i].offset, map.chunks[i].offset);
    EXPECT_EQ(back.chunks[i].size, map.chunks[i].size);
    EXPECT_EQ(back.chunks[i].sha256, map.chunks[i].sha256);
  }
  // An empty package has no chunks.
  EXPECT_TRUE(parse_chunk_map(serialize_chunk_map(ChunkMap{})).chunks.empty());
}

TEST(ChunkMap, RefusesMalformedMapsWithTheReason) {
  const std::string good = serialize_chunk_map(sample_map());
  // Within an entry the offset takes bytes 0 to 7 and the size starts at byte 8, hence first + 8
  // in the cases below.
  const std::size_t first = CHUNK_MAP_HEAD_SIZE;  // the first entry
  struct Case {
    const char* reason;
    std::function<void(std::string&)> spoil;
  };
  // The parser reports the first check that fails, so each spoiling must pass the checks before
  // its own. Byte 20 starts the package size: flipping 0x02 there makes it 1049355, two more than
  // the chunks cover, while clearing byte 22 leaves 777, less than the first chunk alone. Byte 60
  // starts the chunk count.
  const Case cases[] = {
      {"shorter than its head", [](std::string& b) { b.resize(40); }},
      {"not a chunk map of this format", [](std::string& b) { b[7] = '2'; }},
      {"made with another cutter (8192/65536/262144)", [](std::string& b) { put_u32_at(b, 8, 8192); }},
      {"its length does not match", [](std::string& b) { b.pop_back(); }},
      {"its length does not match", [](std::string& b) { put_u32_at(b, 60, 0xffffffffu); }},
      {"does not start where the one before ends", [&](std::string& b) { b[first + CHUNK_MAP_ENTRY_SIZE] ^= 1; }},
      {"has a size out of bounds", [&](std::string& b) { put_u32_at(b, first + 8, 0); }},
      {"has a size out of bounds", [&](std::string& b) { put_u32_at(b, first + 8, CHUNK_MAX_SIZE + 1); }},
      {"chunks do not cover the package size", [](std::string& b) { b[20] ^= 0x02; }},
      {"chunks reach past the package size", [](std::string& b) { b[22] = 0; }},
      {"chunk count does not fit the package size",
       [](std::string& b) {
         // Cutting the entries off and zeroing the count keeps the length consistent, so the
         // parser gets as far as comparing zero chunks with a package size that is not zero.
         b.resize(CHUNK_MAP_HEAD_SIZE);
         put_u32_at(b, 60, 0);
       }},
      {"larger than 16777216 bytes", [](std::string& b) { b.resize(CHUNK_MAP_MAX_SIZE + 1); }},
  };
  for (const auto& c : cases) {
    std::string bytes = good;
    c.spoil(bytes);
    try {
      parse_chunk_map(bytes);
      ADD_FAILURE() << "accepted: " << c.reason;
    } catch (const LauncherError& e) {
      const std::string text = e.what();
      // rfind with position 0 can match only at the start, so this tests for a prefix.
      EXPECT_EQ(text.rfind("chunk map is invalid: ", 0), 0u) << text;
      EXPECT_NE(text.find(c.reason), std::string::npos) << text;
    }
  }
}

}  // namespace
}  // namespace brellium
