#include "launcher/download/chunk_sources.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <system_error>
#include <unordered_map>

#include "launcher/base/errors.h"
#include "launcher/base/file_system.h"
#include "launcher/base/file_writer.h"
#include "launcher/base/log.h"
#include "launcher/base/platform.h"
#include "launcher/base/text.h"
#include "launcher/download/content_chunker.h"
#include "launcher/download/download_limits.h"

namespace brellium {

namespace fs = std::filesystem;

namespace {

struct DigestKey {
  std::size_t operator()(const Sha256Digest& d) const {
    std::size_t h = 0;
    for (int i = 0; i < 8; ++i) h = (h << 8) | d[i];
    return h;
  }
};
using ChunkIndex = std::unordered_map<Sha256Digest, std::size_t, DigestKey>;  // digest -> map chunk

std::uint64_t file_size_or_zero(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(path, ec))) return 0;
  const std::uint64_t size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

// The leftovers of an interrupted download of `temp_target`, each with the package offsets its
// bytes may start at: the ".part" file and the ".part-reuse" file at 0; a numbered part file at
// its place in the ranged plan and at the start of the chunk its number names (a differential
// download names its ranges so). `map` may be empty (no second offset then).
struct Leftover {
  fs::path path;
  std::vector<std::uint64_t> bases;
  bool numbered = false;  // a numbered part file: bases[0] is its place in the ranged plan
};

std::vector<Leftover> leftovers_of(const fs::path& temp_target, const ChunkMap& map) {
  std::vector<Leftover> out;
  if (file_size_or_zero(temp_target) > 0) out.push_back({temp_target, {0}});
  const fs::path dir = temp_target.parent_path();
  const std::string prefix = path_to_utf8(temp_target.filename()) + ".part-";
  std::error_code ec;
  for (fs::directory_iterator it(dir.empty() ? fs::path(".") : dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = path_to_utf8(it->path().filename());
    if (name.rfind(prefix, 0) != 0) continue;
    const std::string suffix = name.substr(prefix.size());
    if (suffix == "reuse") {
      out.push_back({it->path(), {0}});
    } else if (!suffix.empty() && suffix.size() <= 9 && suffix.find_first_not_of("0123456789") == std::string::npos) {
      const std::uint64_t number = std::stoull(suffix);
      Leftover l{it->path(), {number * DOWNLOAD_RANGE_PART_SIZE}, true};
      if (number < map.chunks.size() && map.chunks[number].offset != l.bases[0])
        l.bases.push_back(map.chunks[number].offset);
      out.push_back(std::move(l));
    } else {
      out.push_back({it->path(), {}});  // removed with the others, nothing taken from it
    }
  }
  return out;
}

// A verified chunk of a leftover, to be copied into the reuse file: its first `size` bytes (all
// when 0) from `leftover`, the rest from the start of `next`, the part file that follows it in
// the ranged plan.
struct SalvagedChunk {
  std::size_t chunk = 0;     // index into the map
  std::size_t leftover = 0;  // index into the leftovers
  std::uint64_t offset = 0;  // where the chunk lies in that leftover
  std::uint32_t size = 0;
  std::size_t next = 0;
  bool operator<(const SalvagedChunk& other) const { return chunk < other.chunk; }
};

// Writes the salvaged chunks at their package offsets (zeros between them) into `reuse`,
// through a fresh file renamed over it once complete.
void write_reuse_file(const ChunkMap& map, const std::vector<Leftover>& leftovers,
                      const std::vector<SalvagedChunk>& salvaged, const fs::path& reuse) {
  fs::path fresh = reuse;
  fresh += "-new";
  {
    FileWriter out(fresh);
    std::vector<std::unique_ptr<std::ifstream>> open(leftovers.size());
    std::vector<char> buffer(CHUNK_MAX_SIZE);
    const std::vector<char> zeros(CHUNK_MAX_SIZE, '\0');
    std::uint64_t written = 0;
    for (const SalvagedChunk& s : salvaged) {
      const ContentChunk& chunk = map.chunks[s.chunk];
      while (written < chunk.offset) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(zeros.size(), chunk.offset - written));
        out.write(zeros.data(), n);
        written += n;
      }
      const std::uint32_t first = s.size ? s.size : chunk.size;
      const auto read = [&](std::size_t leftover, std::uint64_t offset, char* data, std::size_t size) {
        auto& in = open[leftover];
        if (!in) in = std::make_unique<std::ifstream>(leftovers[leftover].path, std::ios::binary);
        if (!read_at(*in, offset, data, size)) throw io_failure("read", leftovers[leftover].path, last_system_error());
      };
      read(s.leftover, s.offset, buffer.data(), first);
      if (first < chunk.size) read(s.next, 0, buffer.data() + first, chunk.size - first);
      out.write(buffer.data(), chunk.size);
      written += chunk.size;
    }
    out.close();
  }
  for (const Leftover& l : leftovers) remove_path(l.path);
  platform::rename_entry(fresh, reuse, "rename");
}

}  // namespace

bool read_at(std::ifstream& in, std::uint64_t offset, char* data, std::size_t size) {
  in.clear();
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(data, static_cast<std::streamsize>(size));
  return in.gcount() == static_cast<std::streamsize>(size);
}

fs::path reuse_file_path(const fs::path& temp_target) {
  fs::path path = temp_target;
  path += ".part-reuse";
  return path;
}

std::vector<fs::path> older_packages(const fs::path& dir, std::uint64_t package_size) {
  struct Candidate {
    std::uint64_t distance;  // from the new package's size
    fs::file_time_type time;
    fs::path path;
  };
  std::vector<Candidate> found;
  std::error_code ec;
  for (fs::directory_iterator it(dir.empty() ? fs::path(".") : dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = path_to_utf8(it->path().filename());
    if (name.rfind("brellium_client_", 0) != 0 || name.size() < 4 || name.substr(name.size() - 4) != ".zip") continue;
    const std::uint64_t size = file_size_or_zero(it->path());
    if (size == 0) continue;
    // Indexing reads the whole file: one far larger than the new package (a planted sparse file
    // of many GiB) would cost minutes and can hardly hold its chunks.
    if (package_size && size / OLDER_PACKAGE_SIZE_FACTOR > package_size) continue;
    std::error_code status_ec;
    const std::uint64_t distance = !package_size ? 0 : size > package_size ? size - package_size : package_size - size;
    found.push_back({distance, fs::last_write_time(it->path(), status_ec), it->path()});
  }
  // The likeliest first: the nearest in size to the new package (an older release of the same
  // client changes little), then the newest.
  std::sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) {
    return a.distance != b.distance ? a.distance < b.distance : a.time > b.time;
  });
  std::vector<fs::path> out;
  for (auto& f : found) out.push_back(std::move(f.path));
  return out;
}

bool has_download_leftovers(const fs::path& temp_target) { return !leftovers_of(temp_target, ChunkMap{}).empty(); }

PrecutPackage::PrecutPackage(fs::path package) : path(std::move(package)) {
  chunks = std::async(std::launch::async, [path = path, abandoned = abandoned] {
    return chunk_file(path, [&abandoned] {
      if (*abandoned) throw LauncherError("cutting abandoned");
    });
  });
}

void take_chunks_from_older_package(const ChunkMap& map, const std::vector<fs::path>& candidates, LocalChunks& local,
                                    const UpdateContext& context, PrecutPackage* precut) {
  const std::size_t count = map.chunks.size();
  local.source.resize(count);
  ChunkIndex by_digest;
  by_digest.reserve(count);
  for (std::size_t i = 0; i < count; ++i) by_digest.emplace(map.chunks[i].sha256, i);

  std::size_t tried = 0;
  for (const fs::path& package : candidates) {
    if (tried++ == OLD_PACKAGES_TRIED) break;
    std::vector<ContentChunk> chunks;
    try {
      if (precut && precut->chunks.valid() && package == precut->path) {
        while (precut->chunks.wait_for(std::chrono::milliseconds(KEEP_ALIVE_INTERVAL_MS)) != std::future_status::ready)
          context.keep_alive();
        chunks = precut->chunks.get();
      } else {
        chunks = chunk_file(package, context.keep_alive_function());
      }
    } catch (const Failure& e) {
      log(context.paths, "Differential download: " + path_to_utf8(package.filename()) + " skipped: " + e.what());
      continue;
    }
    const std::size_t file = local.files.size();
    std::uint64_t found = 0;
    for (const ContentChunk& chunk : chunks) {
      auto hit = by_digest.find(chunk.sha256);
      if (hit == by_digest.end() || local.source[hit->second]) continue;
      // Identical chunks of the new package (the same bytes twice) all come from here.
      for (std::size_t i = hit->second; i < count; ++i) {
        if (map.chunks[i].sha256 != chunk.sha256 || local.source[i]) continue;
        local.source[i] = ChunkSource{file, chunk.offset};
        ++found;
      }
    }
    if (found == 0) continue;  // a damaged or unrelated package: the next one may do better
    local.files.push_back(package);
    local.reused_from = path_to_utf8(package.filename());
    return;
  }
}

void salvage_download_leftovers(const ChunkMap& map, const fs::path& temp_target, LocalChunks& local,
                                const UpdateContext& context) {
  local.source.resize(map.chunks.size());
  const std::vector<Leftover> leftovers = leftovers_of(temp_target, map);
  // The reuse file, when written, is the next file of `local`.
  const std::size_t reuse_file = local.files.size();
  std::vector<SalvagedChunk> salvaged;
  std::vector<char> buffer(CHUNK_MAX_SIZE);
  for (std::size_t l = 0; l < leftovers.size(); ++l) {
    const std::uint64_t size = file_size_or_zero(leftovers[l].path);
    if (size == 0 || leftovers[l].bases.empty()) continue;
    std::ifstream in(leftovers[l].path, std::ios::binary);
    if (!in) continue;
    for (std::uint64_t base : leftovers[l].bases) {
      auto first = std::lower_bound(map.chunks.begin(), map.chunks.end(), base,
                                    [](const ContentChunk& c, std::uint64_t at) { return c.offset < at; });
      for (auto it = first; it != map.chunks.end() && it->offset + it->size <= base + size; ++it) {
        const std::size_t index = static_cast<std::size_t>(it - map.chunks.begin());
        if (local.source[index]) continue;  // taken already: from an older package or another leftover
        if (!read_at(in, it->offset - base, buffer.data(), it->size)) break;
        if (sha256_bytes(buffer.data(), it->size) != it->sha256) continue;
        local.source[index] = ChunkSource{reuse_file, it->offset};
        salvaged.push_back({index, l, it->offset - base});
      }
      context.keep_alive();
    }
  }
  // A chunk that runs from one part of the ranged plan into the next lies whole in neither: where
  // both parts arrived (the first of them whole), it is read from the two.
  std::unordered_map<std::uint64_t, std::size_t> plan_parts;  // place in the plan -> leftover
  for (std::size_t l = 0; l < leftovers.size(); ++l) {
    if (leftovers[l].numbered) plan_parts.emplace(leftovers[l].bases[0], l);
  }
  for (const auto& [base, l] : plan_parts) {
    const std::uint64_t end = base + DOWNLOAD_RANGE_PART_SIZE;
    const auto next = plan_parts.find(end);
    if (next == plan_parts.end() || file_size_or_zero(leftovers[l].path) != DOWNLOAD_RANGE_PART_SIZE) continue;
    auto it = std::lower_bound(map.chunks.begin(), map.chunks.end(), end,
                               [](const ContentChunk& c, std::uint64_t at) { return c.offset < at; });
    if (it == map.chunks.begin()) continue;
    --it;  // the last chunk that starts before the next part
    const std::size_t index = static_cast<std::size_t>(it - map.chunks.begin());
    if (local.source[index] || it->offset < base || it->offset + it->size <= end ||
        it->offset + it->size > end + file_size_or_zero(leftovers[next->second].path))
      continue;
    const auto first = static_cast<std::uint32_t>(end - it->offset);
    std::ifstream head(leftovers[l].path, std::ios::binary);
    std::ifstream tail(leftovers[next->second].path, std::ios::binary);
    if (!read_at(head, it->offset - base, buffer.data(), first) ||
        !read_at(tail, 0, buffer.data() + first, it->size - first) ||
        sha256_bytes(buffer.data(), it->size) != it->sha256)
      continue;
    local.source[index] = ChunkSource{reuse_file, it->offset};
    salvaged.push_back({index, l, it->offset - base, first, next->second});
    context.keep_alive();
  }
  if (salvaged.empty()) {
    for (const Leftover& l : leftovers) remove_path(l.path);
    return;
  }
  std::sort(salvaged.begin(), salvaged.end());
  write_reuse_file(map, leftovers, salvaged, reuse_file_path(temp_target));
  local.files.push_back(reuse_file_path(temp_target));
  local.reused_from += std::string(local.reused_from.empty() ? "" : " and ") + "the interrupted download";
}

}  // namespace brellium
