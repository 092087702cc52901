// The ranged parallel download: a large package from a server that serves byte ranges is
// fetched as 512 KiB ranges by up to 12 worker threads, each into its own part file, and joined.
// The parts (download_parts.h), the transports of one range (range_transport.h) and the worker
// pool (range_pool.h) are beside it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "launcher/base/update_context.h"
#include "launcher/download/download_parts.h"
#include "launcher/download/range_transport.h"

namespace brellium {

// Bytes as MB with exactly one decimal ("%.1f" of bytes / 1048576).
std::string format_mb(std::uint64_t bytes);

// Returns false at once (nothing downloaded) when the probe says the server does not qualify;
// true when `temp_target` now holds the whole package; throws when a qualifying download fails.
// A total whose parts and joined file would not fit in the free space fails before any range
// request. After the first failed part no further part is started (the running ones finish).
// Part files are removed before and after, whatever the outcome.
// With an `expected_size` (0: none named), a probe that announces another size fails; with a
// `meter`, the ranges keep its floor and budget.
bool _parallel_download_update(const std::string& url, const std::filesystem::path& temp_target,
                               const UpdateContext& context, std::uint64_t expected_size = 0,
                               TransferMeter* meter = nullptr);

}  // namespace brellium
