// Staged rollout: a signed version response may name `rollout_percent`, the share of clients the
// release reaches so far (a whole number 0-100; absent: 100; 0 halts the release). Each client
// draws its identifier once and keeps it in the state directory; its place for a release is
//   place = (first 64 bits of SHA-256(identifier + "\n" + offered version) mod 10000) / 100
// in [0, 100), and the update is taken when place < rollout_percent. A client inside 10 % stays
// inside at 50 % for the same release, and the early group changes from release to release.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "launcher/base/install_paths.h"

namespace brellium {

// The identifier's file in the state directory: 32 lower-case hexadecimal digits and a line feed.
inline constexpr const char* ROLLOUT_ID_FILE = "rollout_id";
inline constexpr std::size_t ROLLOUT_ID_DIGITS = 32;

// This client's identifier: read from the state directory (at most 64 bytes, as the other state
// files: a FIFO, device or directory is never read), or, when it is missing or does not hold 32
// hexadecimal digits, drawn from the system's random source and written durably (flushed before
// the rename that publishes it). A drawn identifier that cannot be written is still used for this
// pass. `problem` (when given) receives a line for the log when an existing file was unusable or
// the new one could not be kept.
std::string rollout_identifier(const InstallPaths& paths, std::string* problem = nullptr);

// The place of `identifier` for `version`, in [0, 100) in steps of 0.01.
double rollout_place(const std::string& identifier, const std::string& version);

// "57.31": a place as the log shows it, two decimals.
std::string place_text(double place);

// The log line of a deferred update:
// "Update to 1.0.71 deferred: the release reaches 10 % of clients and this computer's place is 57.31"
// (for 0: "Update to 1.0.71 deferred: the release is halted (0 % of clients)").
std::string deferred_update_text(const std::string& version, int percent, double place);

}  // namespace brellium
