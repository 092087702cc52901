// The download driver: fetches one update package from its address list, three attempts per
// address with short pauses, each attempt parallel when the server qualifies and whole-file
// otherwise; plus the whole-file download itself.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "launcher/base/update_context.h"
#include "launcher/download/differential_download.h"
#include "launcher/download/download_request.h"
#include "launcher/download/transfer_meter.h"

namespace brellium {

// The failure of an attempt whose package has another size than the version response names:
// `size` as the server announced it, or as much as was received.
std::string package_size_mismatch(std::uint64_t size, std::uint64_t expected, bool announced);

// How long one download may hold the launcher: the package of `expected_size` bytes at
// DOWNLOAD_USEFUL_BYTES_PER_SECOND, at least DOWNLOAD_HOLD_MIN_SECONDS; DOWNLOAD_HOLD_UNSIZED_SECONDS
// when the size is not named (0).
double download_hold_seconds(std::uint64_t expected_size);

// Fetches the package of `request` to request.target (its directory is created), received under
// target + ".part" and renamed over the target when an attempt completes. Blank addresses are dropped, the others
// take turns. Throws LauncherError "download_url is empty" for no address, "download failed after
// {n} attempts: " + the last attempt's failure text when every attempt failed (or "download not
// complete after N s" when the download took longer than download_hold_seconds: then what arrived
// is kept for the next download of the same target), IoError when the target's directory cannot
// be created or a failed attempt's ".part" file cannot be removed.
//
// Every attempt is measured against the floor and the budget of a TransferMeter the download owns
// (or `meter`, when the caller wants to read its totals afterwards).
//
// With a chunk map offered, the package is first rebuilt from the chunks an older package in the
// target's directory (or an interrupted download) holds plus byte ranges of the rest; when that
// cannot be done or fails, the attempt goes on with the full download after one log line
// "Differential download skipped: " + the reason, and later attempts download in full.
//
// The result says whether the package's SHA-256 was already compared with the offered one while
// it was written (a rebuilt differential package: the map names the offered digest), so that the
// caller need not read it again.
struct DownloadResult {
  bool sha256_checked = false;
};
DownloadResult download_update(const DownloadRequest& request, const UpdateContext& context,
                               TransferMeter* meter = nullptr);
// The same for one address, no size named and no chunk map.
void download_update(const std::string& url, const std::filesystem::path& target, const UpdateContext& context);

// Whole-file GET of `current_url` into `temp_target`, with progress texts at most every half
// second. The body is read up to its announced length, else up to the version response's size
// (`expected_size`, 0: none named), else up to the download directory's free space; a byte more
// fails, and so does an announced length other than `expected_size` (at once, before the body). A
// body that ends before its announced length fails in the HTTP client's read; one without a length
// may end anywhere, and download_update compares what arrived with `expected_size`. With a
// `meter`, the transfer keeps its floor and budget.
void _single_download_update(const std::string& current_url, const std::filesystem::path& temp_target,
                             const UpdateContext& context, std::uint64_t expected_size = 0,
                             TransferMeter* meter = nullptr);

}  // namespace brellium
