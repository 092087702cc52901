#include "launcher/download/differential_download.h"

#include <algorithm>
#include <fstream>
#include <memory>
#include <optional>
#include <system_error>

#include "launcher/base/errors.h"
#include "launcher/base/file_system.h"
#include "launcher/base/file_writer.h"
#include "launcher/base/log.h"
#include "launcher/base/progress_sink.h"
#include "launcher/base/text.h"
#include "launcher/download/chunk_sources.h"
#include "launcher/download/content_chunker.h"
#include "launcher/download/download_space.h"
#include "launcher/download/package_request.h"
#include "launcher/download/parallel_download.h"
#include "launcher/download/range_pool.h"
#include "launcher/download/range_transport.h"
#include "launcher/download/transfer_meter.h"

namespace brellium {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t MAP_READ_BLOCK = 65536;

// The map keeps the transfer floor of every download and may take CHUNK_MAP_SECONDS in all: a
// map dripped by its server would otherwise hold the start for as long as the server likes.
std::string fetch_chunk_map_bytes(const std::string& url, const UpdateContext& context) {
  TransferMeter meter(context.env);
  meter.start_attempt();
  meter.limit_total_time(CHUNK_MAP_SECONDS, "transfer");
  meter.start_transfer();
  HttpRequest request = _request_for(url);
  request.timeout_seconds = context.env.limits().read_timeout_seconds;
  request.while_waiting = [&] {
    context.keep_alive();
    meter.check();
  };
  try {
    std::unique_ptr<HttpResponse> response = http_open(request);
    std::string bytes;
    std::vector<char> buffer(MAP_READ_BLOCK);
    for (;;) {
      const std::size_t got = response->read(buffer.data(), buffer.size());
      if (got == 0) break;
      bytes.append(buffer.data(), got);
      if (bytes.size() > CHUNK_MAP_MAX_SIZE) {
        throw LauncherError("chunk map is larger than " + std::to_string(CHUNK_MAP_MAX_SIZE) + " bytes");
      }
      meter.received(got);
      context.keep_alive();
      meter.check();
    }
    response->close();
    return bytes;
  } catch (const LauncherError& e) {
    if (!meter.stopped()) throw;
    throw LauncherError(std::string("chunk map cannot be fetched: ") + e.what());
  } catch (const Failure& e) {
    throw LauncherError(std::string("chunk map cannot be fetched: ") + e.what());
  }
}

}  // namespace

ChunkMap fetch_chunk_map(const ChunkMapOffer& offer, const UpdateContext& context, std::uint64_t expected_size) {
  const std::string map_bytes = fetch_chunk_map_bytes(offer.url, context);
  if (to_lower_ascii(digest_hex(sha256_bytes(map_bytes.data(), map_bytes.size()))) !=
      to_lower_ascii(offer.map_sha256)) {
    throw LauncherError("chunk map does not match its SHA-256");
  }
  ChunkMap map = parse_chunk_map(map_bytes);
  if (digest_hex(map.package_sha256) != to_lower_ascii(offer.package_sha256) ||
      (expected_size && map.package_size != expected_size)) {
    throw LauncherError("chunk map describes another package");
  }
  return map;
}

std::optional<DifferentialPlan> prepare_differential_download(const ChunkMapOffer& offer, const fs::path& target,
                                                              const UpdateContext& context,
                                                              std::uint64_t expected_size) {
  DifferentialPlan plan;
  fs::path temp_target = target;
  temp_target += ".part";
  // Without an older package or leftovers there is nothing to build from: not even the map is
  // fetched, so such a download costs exactly what a full one costs.
  const std::vector<fs::path> likely = older_packages(target.parent_path(), expected_size);
  if (likely.empty() && !has_download_leftovers(temp_target)) return std::nullopt;
  // The likeliest older package is cut while the map travels.
  std::optional<PrecutPackage> precut;
  if (!likely.empty()) precut.emplace(likely.front());
  plan.map = fetch_chunk_map(offer, context, expected_size);
  const std::vector<fs::path> candidates = older_packages(target.parent_path(), plan.map.package_size);
  const std::size_t count = plan.map.chunks.size();
  take_chunks_from_older_package(plan.map, candidates, plan.local, context, precut ? &*precut : nullptr);
  salvage_download_leftovers(plan.map, temp_target, plan.local, context);
  for (std::size_t i = 0; i < count; ++i) {
    if (plan.local.source[i]) {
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

namespace {

// Chunks the plan has, up to this many bytes between two missing ones, are fetched with them.
constexpr std::uint64_t RANGE_BRIDGE_BYTES = 16384;

// A byte range of the new package fetched as one request: a run of chunks the plan lacks (with
// any small gap of chunks it has), named (its part file) after its first chunk.
struct ChunkRange {
  std::size_t first_chunk = 0;  // missing, as is the last one
  std::size_t last_chunk = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // inclusive
};

// The ranges to fetch and the range of each missing chunk. A range holds whole chunks, at most
// DOWNLOAD_RANGE_PART_SIZE bytes; it bridges a gap of chunks the plan has when the gap is at most
// RANGE_BRIDGE_BYTES (fetching them again costs less than the round trip of another request; a
// wider bridge fetched 17 % more bytes at 30 % changed for no gain in time).
// While there are fewer ranges than connections, the largest is split at a missing chunk near its
// middle, so that every connection works from the start.
struct RangePlan {
  std::vector<ChunkRange> ranges;
  std::vector<std::size_t> range_of;  // per chunk of the map; meaningful for the missing ones
  std::uint64_t bytes = 0;            // what the ranges fetch in all
};

RangePlan plan_ranges(const DifferentialPlan& plan) {
  const std::vector<ContentChunk>& chunks = plan.map.chunks;
  const auto missing = [&](std::size_t i) { return !plan.local.source[i]; };
  RangePlan out;
  std::vector<ChunkRange>& ranges = out.ranges;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (!missing(i)) continue;
    const ContentChunk& c = chunks[i];
    const std::uint64_t end = c.offset + c.size - 1;
    if (!ranges.empty() && c.offset - (ranges.back().end + 1) <= RANGE_BRIDGE_BYTES &&
        end - ranges.back().start + 1 <= DOWNLOAD_RANGE_PART_SIZE) {
      ranges.back().end = end;
      ranges.back().last_chunk = i;
    } else {
      ranges.push_back({i, i, c.offset, end});
    }
  }
  while (ranges.size() < static_cast<std::size_t>(DOWNLOAD_PARALLEL_WORKERS)) {
    // The largest range that holds a second missing chunk, cut before the missing chunk nearest
    // its middle.
    std::size_t best = ranges.size(), cut = 0;
    std::uint64_t best_size = 0;
    for (std::size_t r = 0; r < ranges.size(); ++r) {
      const ChunkRange& range = ranges[r];
      const std::uint64_t size = range.end - range.start + 1;
      if (size <= best_size || range.first_chunk == range.last_chunk) continue;
      const std::uint64_t middle = range.start + size / 2;
      std::size_t at = 0;
      std::uint64_t distance = UINT64_MAX;
      for (std::size_t i = range.first_chunk + 1; i <= range.last_chunk; ++i) {
        if (!missing(i)) continue;
        const std::uint64_t d = chunks[i].offset > middle ? chunks[i].offset - middle : middle - chunks[i].offset;
        if (d < distance) distance = d, at = i;
      }
      best = r, cut = at, best_size = size;
    }
    if (best == ranges.size()) break;  // every range is a single chunk
    ChunkRange& range = ranges[best];
    std::size_t before = cut - 1;
    while (!missing(before)) --before;  // the first chunk is missing, so this ends
    const ChunkRange second{cut, range.last_chunk, chunks[cut].offset, range.end};
    range.last_chunk = before;
    range.end = chunks[before].offset + chunks[before].size - 1;
    ranges.insert(ranges.begin() + static_cast<std::ptrdiff_t>(best) + 1, second);
  }
  out.range_of.assign(chunks.size(), 0);
  for (std::size_t r = 0; r < ranges.size(); ++r) {
    for (std::size_t i = ranges[r].first_chunk; i <= ranges[r].last_chunk; ++i) out.range_of[i] = r;
    out.bytes += ranges[r].end - ranges[r].start + 1;
  }
  return out;
}

fs::path range_part_path(const fs::path& temp_target, const ChunkRange& r) {
  return part_file_path(temp_target, r.first_chunk);
}

// Writes the package into `temp_target`, chunk by chunk in order, each fetched one checked
// against the map as it is written, and checks the whole file's SHA-256.
void write_rebuilt_package(const std::string& url, const fs::path& temp_target, const DifferentialPlan& plan,
                           const RangePlan& fetched, const UpdateContext& context) {
  const ChunkMap& map = plan.map;
  FileWriter out(temp_target);
  Sha256Stream whole;
  std::vector<char> buffer(CHUNK_MAX_SIZE);
  std::vector<std::unique_ptr<std::ifstream>> files(plan.local.files.size());
  std::unique_ptr<std::ifstream> part;
  std::size_t part_range = SIZE_MAX;
  for (std::size_t i = 0; i < map.chunks.size(); ++i) {
    const ContentChunk& c = map.chunks[i];
    if (const std::optional<ChunkSource>& s = plan.local.source[i]) {
      auto& in = files[s->file];
      if (!in) in = std::make_unique<std::ifstream>(plan.local.files[s->file], std::ios::binary);
      // Verified when it was indexed; a file changed since then fails the whole digest below.
      if (!read_at(*in, s->offset, buffer.data(), c.size)) {
        throw LauncherError("chunk " + std::to_string(i) + " can no longer be read from " +
                            path_to_utf8(plan.local.files[s->file].filename()));
      }
    } else {
      const ChunkRange& r = fetched.ranges[fetched.range_of[i]];
      if (part_range != fetched.range_of[i]) {
        part = std::make_unique<std::ifstream>(range_part_path(temp_target, r), std::ios::binary);
        part_range = fetched.range_of[i];
      }
      if (!read_at(*part, c.offset - r.start, buffer.data(), c.size) ||
          sha256_bytes(buffer.data(), c.size) != c.sha256) {
        throw LauncherError("chunk " + std::to_string(i) + " fetched from " + url + " does not match the chunk map");
      }
    }
    whole.update(buffer.data(), c.size);
    out.write(buffer.data(), c.size);
    if (i % 64 == 0) context.keep_alive();
  }
  out.close();
  part.reset();
  if (whole.finish() != map.package_sha256) throw LauncherError("rebuilt package does not match its SHA-256");
}

}  // namespace

void differential_download_update(const std::string& url, const fs::path& temp_target, const DifferentialPlan& plan,
                                  const UpdateContext& context, TransferMeter* meter) {
  const RangePlan fetched = plan_ranges(plan);
  const std::vector<ChunkRange>& ranges = fetched.ranges;
  require_download_space(context.env, temp_target.parent_path(), plan.map.package_size + fetched.bytes);
  const auto status = [&](std::uint64_t done) {
    return "正在下载安装包（只下载变化的部分）：" + format_mb(done) + "/" + format_mb(fetched.bytes) + " MB。";
  };
  const auto fetch_range = [&url, &ranges, &temp_target, &env = context.env, meter](std::size_t index) {
    const ChunkRange& r = ranges[index];
    return _download_range_part(url, range_part_path(temp_target, r), r.start, r.end, env, meter);
  };
  run_then_remove_parts(
      [&] {
        context.progress.set_update_progress(status(0));
        if (!ranges.empty()) {
          // The ranges keep the transfer floor and the no-progress budget of every download.
          if (meter) meter->start_transfer();
          run_range_jobs(ranges.size(), fetch_range, context, meter,
                         [&](std::uint64_t done) { context.progress.set_update_progress(status(done)); });
        }
        write_rebuilt_package(url, temp_target, plan, fetched, context);
      },
      [&](bool after_failure) {
        // Cut short by the download's time limit: the parts stay for the next start.
        if (after_failure && meter && meter->past_time_limit()) return;
        for (const ChunkRange& r : ranges) remove_path(range_part_path(temp_target, r));
      });
  remove_path(reuse_file_path(temp_target));
  log(context.paths, "Differential download: " + std::to_string(fetched.bytes) + " of " +
                         std::to_string(plan.map.package_size) + " bytes fetched (" +
                         std::to_string(plan.reused_chunks) + " chunks reused from " + plan.local.reused_from + ")");
}

}  // namespace brellium
