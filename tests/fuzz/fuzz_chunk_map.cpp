// The chunk-map parser: only LauncherError may come out; whatever parses is a canonical map
// (writing it again gives the same bytes), its chunks contiguous, bounded and covering the size.
#include <cstdint>
#include <string>
#include <string_view>

#include "launcher/base/errors.h"
#include "launcher/download/chunk_map.h"
#include "tests/fuzz/fuzz_support.h"

using namespace brellium;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  ChunkMap map;
  try {
    map = parse_chunk_map(bytes);
  } catch (const LauncherError& e) {
    FUZZ_CHECK(std::string_view(e.what()).substr(0, 22) == "chunk map is invalid: ");
    return 0;
  }
  FUZZ_CHECK(serialize_chunk_map(map) == bytes);
  std::uint64_t next = 0;
  for (const ContentChunk& chunk : map.chunks) {
    FUZZ_CHECK(chunk.offset == next);
    FUZZ_CHECK(chunk.size >= 1 && chunk.size <= CHUNK_MAX_SIZE);
    next += chunk.size;
  }
  FUZZ_CHECK(next == map.package_size);
  return 0;
}
