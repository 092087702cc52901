#include "launcher/download/differential_download.h"

#include <algorithm>
#include <fstream>
#include <memory>
#include <system_error>
#include <unordered_map>

#include "launcher/base/errors.h"
#include "launcher/base/file_writer.h"
#include "launcher/base/file_system.h"
#include "launcher/base/log.h"
#include "launcher/base/text.h"
#include "launcher/download/content_chunker.h"
#include "launcher/download/download_space.h"
#include "launcher/download/package_request.h"
#include "launcher/download/parallel_download.h"
#include "launcher/download/range_pool.h"
#include "launcher/download/range_transport.h"
#include "launcher/download/transfer_meter.h"
#include "launcher/progress/update_progress.h"

namespace brellium {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t MAP_READ_BLOCK = 65536;
// Older packages indexed at most: each costs a read of the whole file.
constexpr std::size_t OLD_PACKAGES_TRIED = 3;

struct DigestKey {
  std::size_t operator()(const Sha256Digest& d) const {
    std::size_t h = 0;
    for (int i = 0; i < 8; ++i) h = (h << 8) | d[i];
    return h;
  }
};
using ChunkIndex = std::unordered_map<Sha256Digest, std::size_t, DigestKey>;  // digest -> map chunk

std::string fetch_chunk_map_bytes(const std::string& url, const DownloadContext& context) {
  HttpRequest request = _request_for(url);
  request.timeout_seconds = context.read_timeout_seconds();
  request.while_waiting = context.keep_alive_function();
  std::unique_ptr<HttpResponse> response;
  try {
    response = http_open(request);
  } catch (const Failure& e) {
    throw LauncherError(std::string("chunk map cannot be fetched: ") + e.what());
  }
  std::string bytes;
  std::vector<char> buffer(MAP_READ_BLOCK);
  for (;;) {
    const std::size_t got = response->read(buffer.data(), buffer.size());
    if (got == 0) break;
    bytes.append(buffer.data(), got);
    if (bytes.size() > CHUNK_MAP_MAX_SIZE) {
      throw LauncherError("chunk map is larger than " + std::to_string(CHUNK_MAP_MAX_SIZE) + " bytes");
    }
    context.keep_alive();
  }
  response->close();
  return bytes;
}

// Reads `size` bytes at `offset` of an open file; false when the file is shorter.
bool read_at(std::ifstream& in, std::uint64_t offset, char* data, std::size_t size) {
  in.clear();
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(data, static_cast<std::streamsize>(size));
  return in.gcount() == static_cast<std::streamsize>(size);
}

std::uint64_t file_size_or_zero(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(path, ec))) return 0;
  const std::uint64_t size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

// The other packages of the download directory, newest first.
std::vector<fs::path> older_packages(const fs::path& dir) {
  std::vector<std::pair<fs::file_time_type, fs::path>> found;
  std::error_code ec;
  for (fs::directory_iterator it(dir.empty() ? fs::path(".") : dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = path_to_utf8(it->path().filename());
    if (name.rfind("brellium_client_", 0) != 0 || name.size() < 4 || name.substr(name.size() - 4) != ".zip") continue;
    std::error_code status_ec;
    if (!fs::is_regular_file(fs::symlink_status(it->path(), status_ec))) continue;
    found.emplace_back(fs::last_write_time(it->path(), status_ec), it->path());
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<fs::path> out;
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

// The leftovers of an interrupted download of `temp_target`, each with the package offsets its
// bytes may start at: the ".part" file and the ".part-reuse" file at 0; a numbered part file at
// its place in the ranged plan and at the start of the chunk its number names (a differential
// download names its ranges so).
struct Leftover {
  fs::path path;
  std::vector<std::uint64_t> bases;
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
      Leftover l{it->path(), {number * DOWNLOAD_RANGE_PART_SIZE}};
      if (number < map.chunks.size() && map.chunks[number].offset != l.bases[0])
        l.bases.push_back(map.chunks[number].offset);
      out.push_back(std::move(l));
    } else {
      out.push_back({it->path(), {}});  // removed with the others, nothing taken from it
    }
  }
  return out;
}

}  // namespace

ChunkMap fetch_chunk_map(const ChunkMapOffer& offer, const DownloadContext& context) {
  const std::string map_bytes = fetch_chunk_map_bytes(offer.url, context);
  if (to_lower_ascii(digest_hex(sha256_bytes(map_bytes.data(), map_bytes.size()))) !=
      to_lower_ascii(offer.map_sha256)) {
    throw LauncherError("chunk map does not match its SHA-256");
  }
  ChunkMap map = parse_chunk_map(map_bytes);
  if (digest_hex(map.package_sha256) != to_lower_ascii(offer.package_sha256) ||
      (context.expected_size && map.package_size != context.expected_size)) {
    throw LauncherError("chunk map describes another package");
  }
  return map;
}

fs::path _reuse_file_path(const fs::path& temp_target) {
  fs::path path = temp_target;
  path += ".part-reuse";
  return path;
}

DifferentialPlan prepare_differential_download(const ChunkMapOffer& offer, const fs::path& target,
                                               const DownloadContext& context) {
  DifferentialPlan plan;
  fs::path temp_target = target;
  temp_target += ".part";
  // Without an older package or leftovers there is nothing to build from: not even the map is
  // fetched, so such a download costs exactly what a full one costs.
  const std::vector<fs::path> candidates = older_packages(target.parent_path());
  if (candidates.empty() && leftovers_of(temp_target, plan.map).empty()) {
    throw LauncherError("no earlier package in the download directory");
  }
  plan.map = fetch_chunk_map(offer, context);
  const std::size_t count = plan.map.chunks.size();
  plan.source.assign(count, -1);
  ChunkIndex by_digest;
  by_digest.reserve(count);
  for (std::size_t i = 0; i < count; ++i) by_digest.emplace(plan.map.chunks[i].sha256, i);

  // An older package, indexed with the same cutter: its chunks found in the map are taken from it.
  std::size_t tried = 0;
  for (const fs::path& package : candidates) {
    if (tried++ == OLD_PACKAGES_TRIED) break;
    std::vector<ContentChunk> chunks;
    try {
      chunks = chunk_file(package, context.keep_alive_function());
    } catch (const Failure& e) {
      log(context.paths, "Differential download: " + path_to_utf8(package.filename()) + " skipped: " + e.what());
      continue;
    }
    std::uint64_t found = 0;
    for (const ContentChunk& chunk : chunks) {
      auto hit = by_digest.find(chunk.sha256);
      if (hit == by_digest.end() || plan.source[hit->second] >= 0) continue;
      // Identical chunks of the new package (the same bytes twice) all come from here.
      for (std::size_t i = hit->second; i < count; ++i) {
        if (plan.map.chunks[i].sha256 != chunk.sha256 || plan.source[i] >= 0) continue;
        plan.source[i] = static_cast<std::int64_t>(plan.sources.size());
        ++found;
      }
      plan.sources.push_back({plan.files.size(), chunk.offset});
    }
    if (found == 0) continue;  // a damaged or unrelated package: the next one may do better
    plan.files.push_back(package);
    plan.reused_from = path_to_utf8(package.filename());
    break;
  }

  // What an interrupted download left: verified chunks are kept at their package offsets in the
  // ".part-reuse" file, everything else of it is removed.
  const std::vector<Leftover> leftovers = leftovers_of(temp_target, plan.map);
  std::vector<std::pair<std::size_t, std::pair<std::size_t, std::uint64_t>>> salvaged;  // chunk -> (leftover, offset)
  std::vector<char> buffer(CHUNK_MAX_SIZE);
  for (std::size_t l = 0; l < leftovers.size(); ++l) {
    const std::uint64_t size = file_size_or_zero(leftovers[l].path);
    if (size == 0 || leftovers[l].bases.empty()) continue;
    std::ifstream in(leftovers[l].path, std::ios::binary);
    if (!in) continue;
    for (std::uint64_t base : leftovers[l].bases) {
      auto first = std::lower_bound(plan.map.chunks.begin(), plan.map.chunks.end(), base,
                                    [](const ContentChunk& c, std::uint64_t at) { return c.offset < at; });
      for (auto it = first; it != plan.map.chunks.end() && it->offset + it->size <= base + size; ++it) {
        const std::size_t index = static_cast<std::size_t>(it - plan.map.chunks.begin());
        if (plan.source[index] != -1) continue;  // taken already: from an older package or another leftover
        if (!read_at(in, it->offset - base, buffer.data(), it->size)) break;
        if (sha256_bytes(buffer.data(), it->size) != it->sha256) continue;
        plan.source[index] = -2;  // taken; its source is set once the reuse file is written
        salvaged.push_back({index, {l, it->offset - base}});
      }
      context.keep_alive();
    }
  }
  const fs::path reuse = _reuse_file_path(temp_target);
  if (!salvaged.empty()) {
    std::sort(salvaged.begin(), salvaged.end());
    fs::path fresh = reuse;
    fresh += "-new";
    {
      FileWriter out(fresh);
      std::vector<std::unique_ptr<std::ifstream>> open(leftovers.size());
      std::uint64_t written = 0;
      const std::vector<char> zeros(CHUNK_MAX_SIZE, '\0');
      for (const auto& [index, from] : salvaged) {
        const ContentChunk& chunk = plan.map.chunks[index];
        while (written < chunk.offset) {
          const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(zeros.size(), chunk.offset - written));
          out.write(zeros.data(), n);
          written += n;
        }
        auto& in = open[from.first];
        if (!in) in = std::make_unique<std::ifstream>(leftovers[from.first].path, std::ios::binary);
        if (!read_at(*in, from.second, buffer.data(), chunk.size)) {
          throw io_failure("read", leftovers[from.first].path, last_system_error());
        }
        out.write(buffer.data(), chunk.size);
        written += chunk.size;
      }
      out.close();
    }
    for (const Leftover& l : leftovers) remove_path(l.path);
    std::error_code ec;
    fs::rename(fresh, reuse, ec);
    if (ec) throw io_failure("rename", fresh, reuse, ec);
    const std::size_t file = plan.files.size();
    plan.files.push_back(reuse);
    for (const auto& s : salvaged) {
      plan.source[s.first] = static_cast<std::int64_t>(plan.sources.size());
      plan.sources.push_back({file, plan.map.chunks[s.first].offset});
    }
    plan.reused_from += std::string(plan.reused_from.empty() ? "" : " and ") + "the interrupted download";
  } else {
    for (const Leftover& l : leftovers) remove_path(l.path);
  }

  for (std::size_t i = 0; i < count; ++i) {
    if (plan.source[i] >= 0) {
      ++plan.reused_chunks;
    } else {
      plan.needed_bytes += plan.map.chunks[i].size;
    }
  }
  if (plan.reused_chunks == 0) {
    throw LauncherError(candidates.empty()
                            ? "no earlier package in the download directory"
                            : "no chunk of the new package found in " + path_to_utf8(candidates.front().filename()));
  }
  return plan;
}

void _differential_download_update(const std::string& url, const fs::path& temp_target, const DifferentialPlan& plan,
                                   const DownloadContext& context) {
  const ChunkMap& map = plan.map;
  const std::size_t count = map.chunks.size();
  // The ranges to fetch: runs of neighbouring chunks the plan lacks, at most one part size each,
  // named after their first chunk.
  struct Range {
    std::size_t first_chunk = 0;
    std::uint64_t start = 0;
    std::uint64_t end = 0;  // inclusive
  };
  std::vector<Range> ranges;
  std::vector<std::size_t> range_of(count, 0);
  for (std::size_t i = 0; i < count; ++i) {
    if (plan.source[i] >= 0) continue;
    const ContentChunk& c = map.chunks[i];
    if (!ranges.empty() && ranges.back().end + 1 == c.offset &&
        c.offset + c.size - ranges.back().start <= DOWNLOAD_RANGE_PART_SIZE) {
      ranges.back().end = c.offset + c.size - 1;
    } else {
      ranges.push_back({i, c.offset, c.offset + c.size - 1});
    }
    range_of[i] = ranges.size() - 1;
  }
  require_download_space(context.env, temp_target.parent_path(), map.package_size + plan.needed_bytes);

  const auto part_path = [&](const Range& r) { return _part_file_path(temp_target, r.first_chunk); };
  const auto remove_parts = [&] {
    for (const Range& r : ranges) remove_path(part_path(r));
  };
  const auto status = [&](std::uint64_t done) {
    return "正在下载安装包（只下载变化的部分）：" + _format_mb(done) + "/" + _format_mb(plan.needed_bytes) + " MB。";
  };
  run_then_remove_parts(
      [&] {
        context.progress.set_update_progress(status(0));
        if (!ranges.empty()) {
          // The ranges keep the transfer floor and the no-progress budget of every download.
          if (context.meter) context.meter->start_transfer();
          run_range_jobs(
              ranges.size(),
              [&url, &ranges, &part_path, read_timeout = context.read_timeout_seconds(),
               tool_limit = context.range_tool_seconds(), meter = context.meter](std::size_t index) {
                const Range& r = ranges[index];
                return _download_range_part(url, part_path(r), r.start, r.end, read_timeout, tool_limit, meter);
              },
              context, [&](std::uint64_t done) { context.progress.set_update_progress(status(done)); });
        }

        // The package, chunk by chunk in order, each checked as it is written.
        FileWriter out(temp_target);
        Sha256Stream whole;
        std::vector<char> buffer(CHUNK_MAX_SIZE);
        std::vector<std::unique_ptr<std::ifstream>> files(plan.files.size());
        std::unique_ptr<std::ifstream> part;
        std::size_t part_range = SIZE_MAX;
        for (std::size_t i = 0; i < count; ++i) {
          const ContentChunk& c = map.chunks[i];
          if (plan.source[i] >= 0) {
            const ChunkSource& s = plan.sources[static_cast<std::size_t>(plan.source[i])];
            auto& in = files[s.file];
            if (!in) in = std::make_unique<std::ifstream>(plan.files[s.file], std::ios::binary);
            // Verified when it was indexed; a file changed since then fails the whole digest below.
            if (!read_at(*in, s.offset, buffer.data(), c.size)) {
              throw LauncherError("chunk " + std::to_string(i) + " can no longer be read from " +
                                  path_to_utf8(plan.files[s.file].filename()));
            }
          } else {
            const Range& r = ranges[range_of[i]];
            if (part_range != range_of[i]) {
              part = std::make_unique<std::ifstream>(part_path(r), std::ios::binary);
              part_range = range_of[i];
            }
            if (!read_at(*part, c.offset - r.start, buffer.data(), c.size) ||
                sha256_bytes(buffer.data(), c.size) != c.sha256) {
              throw LauncherError("chunk " + std::to_string(i) + " fetched from " + url +
                                  " does not match the chunk map");
            }
          }
          whole.update(buffer.data(), c.size);
          out.write(buffer.data(), c.size);
          if (i % 64 == 0) context.keep_alive();
        }
        out.close();
        part.reset();
        if (whole.finish() != map.package_sha256) throw LauncherError("rebuilt package does not match its SHA-256");
      },
      remove_parts);
  remove_path(_reuse_file_path(temp_target));
  log(context.paths, "Differential download: " + std::to_string(plan.needed_bytes) + " of " +
                         std::to_string(map.package_size) + " bytes fetched (" + std::to_string(plan.reused_chunks) +
                         " chunks reused from " + plan.reused_from + ")");
}

}  // namespace brellium
