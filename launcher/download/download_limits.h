// The download's tuning constants: attempts, time limits, the parallel download's shape and the
// number of package addresses tried.
#pragma once

#include <cstddef>
#include <cstdint>

namespace brellium {

inline constexpr int DOWNLOAD_TIMEOUT_SECONDS = 180;
// Attempts per download address (not retries after a first one: 3 means three attempts in all).
inline constexpr int DOWNLOAD_RETRIES = 3;
inline constexpr int DOWNLOAD_PARALLEL_WORKERS = 12;
inline constexpr std::uint64_t DOWNLOAD_RANGE_PART_SIZE = 524288;
inline constexpr std::uint64_t DOWNLOAD_PARALLEL_MIN_SIZE = 4194304;
// Runs of the curl tool per range part (three runs in all, no pause between them).
inline constexpr int DOWNLOAD_RANGE_RETRIES = 3;
inline constexpr int DOWNLOAD_RANGE_TIMEOUT_SECONDS = 45;
inline constexpr int DOWNLOAD_PROBE_TIMEOUT_SECONDS = 15;

// The floor a package transfer must keep over every window (a real network, however slow, keeps
// a few KiB/s over half a minute; a drip does not), and the budget for the time a download may
// spend without progress, all attempts and addresses together (see transfer_meter.h).
inline constexpr std::uint64_t DOWNLOAD_FLOOR_BYTES_PER_SECOND = 4096;
inline constexpr double DOWNLOAD_FLOOR_WINDOW_SECONDS = 30;
inline constexpr double DOWNLOAD_NO_PROGRESS_BUDGET_SECONDS = 120;

// How long one download may hold the launcher, however it progresses: the package at the least
// rate worth waiting for (256 KiB/s, 2 Mbit/s: a 194 MiB package 13 min), at least 5 min; 30 min
// when the version response names no size. A download cut short keeps what arrived: the next
// start takes its verified chunks (with a chunk map) and fetches only the rest. The window shows
// DOWNLOAD_CUT_SHORT_TEXT for DOWNLOAD_CUT_SHORT_PAUSE_SECONDS before the update pass goes on.
inline constexpr double DOWNLOAD_USEFUL_BYTES_PER_SECOND = 262144;
inline constexpr double DOWNLOAD_HOLD_MIN_SECONDS = 300;
inline constexpr double DOWNLOAD_HOLD_UNSIZED_SECONDS = 1800;
inline constexpr const char* DOWNLOAD_CUT_SHORT_TEXT =
    "网络较慢，本次更新未能下载完成，已下载的部分将在下次启动时继续。";
inline constexpr double DOWNLOAD_CUT_SHORT_PAUSE_SECONDS = 3;

// An address's first attempt may spend the budget left divided among the addresses not yet
// tried, but at least this part of the budget (10 s of 120 s), without progress: every address
// gets an attempt before any gets a second one, and a dead primary cannot use the budget up
// before a working mirror is tried.
inline constexpr double DOWNLOAD_FIRST_ATTEMPT_MIN_SHARE = 1.0 / 12;

}  // namespace brellium
