// The replay floor of signed version responses: the newest signing time the client has accepted on
// each channel, kept in the state directory and only ever raised.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace brellium {

// The file in the state directory holding the newest accepted signing time of the channel
// "stable" (decimal seconds); other channels keep theirs in "accepted_signature_time-<channel>".
inline constexpr const char* ACCEPTED_SIGNATURE_TIME_FILE = "accepted_signature_time";

// The most the accepted signing time file holds: one line of decimal seconds.
inline constexpr std::size_t ACCEPTED_SIGNATURE_TIME_LIMIT = 32;

// The newest accepted signing time of `channel` kept in `state_dir` (0 when there is none), and
// its atomic replacement (written beside it, then renamed over it). The writer throws IoError.
// The reader reads at most ACCEPTED_SIGNATURE_TIME_LIMIT + 1 bytes, and only from a regular file
// (a link is followed): a FIFO, a device, a directory, a longer file or one that holds no time
// counts as none, and `problem` (when given) receives "Accepted signing time ignored: <path>
// <why>" for the log.
std::string accepted_signature_time_file(const std::string& channel);
std::int64_t read_accepted_signature_time(const std::filesystem::path& state_dir, const std::string& channel,
                                          std::string* problem = nullptr);
void write_accepted_signature_time(const std::filesystem::path& state_dir, const std::string& channel,
                                   std::int64_t timestamp);

}  // namespace brellium
