// What one download fetches: the package's addresses, where it goes, the size the version response
// names and the chunk map it offers. The surroundings (install paths, progress sink, Env) come
// beside it as the update's context (base/update_context.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brellium {

// What the version response offers for a differential download: the chunk map's resolved
// address, its SHA-256, and the package's SHA-256 (the map must describe that package).
struct ChunkMapOffer {
  std::string url;
  std::string map_sha256;
  std::string package_sha256;
};

struct DownloadRequest {
  // The addresses in order (the resolved download_url first, then the mirrors); blank ones are
  // dropped.
  std::vector<std::string> urls;
  // The package file; it is received under target + ".part".
  std::filesystem::path target;
  // The package's size as the version response names it (its optional `size`); 0: not named. A
  // download stops there, and an attempt that announces or receives another size fails.
  std::uint64_t expected_size = 0;
  // The chunk map the version response offers, if any.
  std::optional<ChunkMapOffer> chunk_map;
};

}  // namespace brellium
