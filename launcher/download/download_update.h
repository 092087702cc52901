// The download driver: fetches one update package from its address list, three attempts per
// address with short pauses, each attempt parallel when the server qualifies and whole-file
// otherwise; plus the whole-file download itself.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace brellium {

// The clock and the pause the driver uses. Tests replace them so nothing waits for real;
// an empty function means the real one (steady clock, thread sleep).
struct DownloadTiming {
  std::function<double()> monotonic_seconds;
  std::function<void(double seconds)> sleep;
};
// Replaces the timing for the whole process (set it from the main thread, between downloads).
void set_download_timing(DownloadTiming timing);

// Fetches the package to `target` (its directory is created), received under target + ".part"
// and renamed over `target` when an attempt completes. Addresses are tried in order, blank ones
// dropped. Throws LauncherError "download_url is empty" for no address, "download failed after
// {n} attempts: " + the last attempt's failure text when every attempt failed, IoError when the
// target's directory cannot be created or a failed attempt's ".part" file cannot be removed.
void download_update(const std::vector<std::string>& urls, const std::filesystem::path& target);
void download_update(const std::string& url, const std::filesystem::path& target);

// Whole-file GET of `current_url` into `temp_target`, with progress texts at most every half
// second. The received size is not compared with the announced one.
void _single_download_update(const std::string& current_url, const std::filesystem::path& temp_target);

}  // namespace brellium
