// The differential download: when the version response offers a chunk map of the new package,
// the launcher rebuilds the package from the chunks that an older package in the download
// directory (and what an interrupted download left) already holds, and fetches only the rest as
// byte ranges through the parallel download's worker pool. The result is the same ".part" file a
// full download writes; any failure leaves the full download to the same attempt.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "launcher/base/update_context.h"
#include "launcher/download/chunk_map.h"
#include "launcher/download/chunk_sources.h"
#include "launcher/download/download_request.h"
#include "launcher/download/transfer_meter.h"

namespace brellium {

struct DifferentialPlan {
  ChunkMap map;
  LocalChunks local;  // the map's chunks found on disk
  std::uint64_t reused_chunks = 0;
  std::uint64_t needed_bytes = 0;
};

// The longest the chunk map's transfer may take (it also keeps the transfer floor); a map of a
// package of a few hundred MiB arrives within it even at the floor.
inline constexpr double CHUNK_MAP_SECONDS = 60;

// Fetches the offered chunk map (at most CHUNK_MAP_MAX_SIZE bytes, the transfer floor and
// CHUNK_MAP_SECONDS) and checks it: its SHA-256, its format, the package's SHA-256 and (when
// `expected_size` names one) the package's size. Throws LauncherError naming what is wrong ("chunk map
// cannot be fetched: ..." with "download slower than ..." or "transfer not complete after 60 s"
// when a bound ended it, "chunk map is larger than ...", "chunk map does not match its SHA-256", "chunk map is invalid:
// ...", "chunk map describes another package").
ChunkMap fetch_chunk_map(const ChunkMapOffer& offer, const UpdateContext& context, std::uint64_t expected_size = 0);

// Fetches and checks the offered chunk map (at most CHUNK_MAP_MAX_SIZE bytes, its SHA-256 and the
// package's), then finds the map's chunks locally: in the newest other "brellium_client_*.zip" of
// the target's directory (indexed with the same cutter, no request) and in what an interrupted
// download of the same target left (".part", ".part-*" files; their verified chunks are kept in
// the ".part-reuse" file and the rest removed). Without an older package or leftovers there is
// nothing to build from: nothing is fetched and std::nullopt comes back (no failure: nothing was
// tried). Throws a failure whose text is the reason the differential download cannot be used
// (for the log).
std::optional<DifferentialPlan> prepare_differential_download(const ChunkMapOffer& offer,
                                                              const std::filesystem::path& target,
                                                              const UpdateContext& context,
                                                              std::uint64_t expected_size = 0);

// Rebuilds the package into `temp_target`: fetches the chunks the plan lacks from `url` as
// coalesced byte ranges (at most DOWNLOAD_RANGE_PART_SIZE each, DOWNLOAD_PARALLEL_WORKERS at a
// time), then writes every chunk in order, each checked against its SHA-256, and checks the whole
// file's size and SHA-256. Logs "Differential download: N of M bytes fetched (K chunks reused from
// NAME)". Throws on any failure (a range refused, a chunk or the whole file not matching); its
// range part files and the ".part-reuse" file are removed on success.
void differential_download_update(const std::string& url, const std::filesystem::path& temp_target,
                                  const DifferentialPlan& plan, const UpdateContext& context,
                                  TransferMeter* meter = nullptr);

}  // namespace brellium
