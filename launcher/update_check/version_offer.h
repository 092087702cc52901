// The version response read once into what the update passes decide on, the download fetches and
// the diagnostics record: every member the launcher uses is read and checked here, where it is
// parsed, and nowhere else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "launcher/base/json_record.h"

namespace brellium {

// At most this many download addresses (the resolved download_url first, then the mirrors) are
// tried; the rest are left out with a log line. Far above what a real site lists; the publisher
// refuses a release with more.
inline constexpr std::size_t DOWNLOAD_ADDRESS_LIMIT = 64;

struct VersionOffer {
  // The response as received: the update decision (`should_update`) and the diagnostics record's
  // server members read it as it is.
  Record response;
  // True when a signature by a key the client trusts covers the response.
  bool is_signed = false;
  // `version` as text, "" when absent or empty (a name part: "brellium_client_<version>.zip").
  std::string version;
  // The package addresses (`resolve_download_urls`), cut to DOWNLOAD_ADDRESS_LIMIT; empty when
  // the response has no `download_url`. `addresses_offered` counts them before the cut.
  std::vector<std::string> urls;
  std::size_t addresses_offered = 0;
  // `sha256` trimmed and in lower case, "" when absent.
  std::string sha256;
  // `size` when it is a whole number of bytes (a JSON integer, or a string of at most 19 decimal
  // digits), else 0; `ignored_size` holds the text of any other value ("5 MB", 1.2, -1, true),
  // which the passes log once.
  std::uint64_t size = 0;
  std::string ignored_size;
  // The first non-empty of `minimum_supported_version`, `min_supported_version`,
  // `min_supported`; "" for none.
  std::string minimum;
  // The chunk map for a differential download: `chunk_map_url` resolved like `download_url`, and
  // `chunk_map_sha256` trimmed in lower case; both "" when the map is not used, and then
  // `chunk_map_unused` says why when the response named one ("server did not provide
  // chunk_map_sha256", or the address's failure).
  std::string chunk_map_url;
  std::string chunk_map_sha256;
  std::string chunk_map_unused;
  // The staged rollout's share of clients (`rollout_percent`, a whole number 0-100; 100 when
  // absent). Honoured only in a signed response: in an unsigned one it stays 100 and
  // `ignored_rollout` holds the member's text for one log line.
  int rollout_percent = 100;
  std::string ignored_rollout;
  // A whole-client release (`whole_client` true: the package is a complete client folder, the
  // launcher executable and the runtime included). Honoured only in a signed response: in an
  // unsigned one it stays false and `ignored_whole_client` holds the member's text for one log line.
  bool whole_client = false;
  std::string ignored_whole_client;
};

// Reads `response` (an object) for the client `local`. Never fails for an unsigned response. A
// signed one (`is_signed`) must have a minimum that fits its offer (`require_consistent_minimum`)
// and, when it names `rollout_percent`, a whole number from 0 to 100: LauncherError otherwise
// ("version response rollout_percent is not a whole number from 0 to 100: <text>"; a share the
// administrator got wrong must not widen the release), and, when it names `whole_client`, true or
// false ("version response whole_client is not true or false: <text>").
VersionOffer read_version_offer(const Record& local, const Record& response, bool is_signed);

// What an offer must hold to be installed, checked before any window or download: LauncherError
// "server did not provide sha256", "update version cannot be used as a file name: <version>".
void require_installable_offer(const VersionOffer& offer);

// True when `version` may become part of a file or directory name: no "/", "\", ":" and no ".."
// segment.
bool is_usable_version_text(const std::string& version);

}  // namespace brellium
