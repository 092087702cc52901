// The version service: the one request to the update server, the update decision and the list of
// package addresses.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/base/env.h"
#include "launcher/base/json_record.h"

namespace brellium {

inline constexpr int VERSION_REQUEST_TIMEOUT_SECONDS = 12;
// Largest version response accepted (a larger body is a LauncherError, not read into memory).
inline constexpr std::size_t VERSION_RESPONSE_LIMIT = 16 * 1024 * 1024;
// Time limit of the whole version request, besides the limit of each read.
inline constexpr std::chrono::seconds VERSION_REQUEST_TOTAL_LIMIT{60};

// A moment on `env`'s clock after which a request is given up, and the NetworkError text it then
// fails with.
struct RequestDeadline {
  Env* env = nullptr;
  double at = 0;  // Env::monotonic_seconds
  std::string failure;

  static RequestDeadline after(Env& env, std::chrono::milliseconds limit, std::string failure);
  // Throws NetworkError(failure) once `at` has passed.
  void check() const;
};

// GETs `url` by the version request's rules (direct, VERSION_REQUEST_TIMEOUT_SECONDS per read)
// and returns at most `limit` + 1 body bytes (one more than allowed tells the caller the body is
// too large). NetworkError, also as soon as `deadline` passes (checked while waiting and after
// every read).
std::string fetch_small_body(const std::string& url, std::size_t limit, const RequestDeadline& deadline);

// `auth.server_url` of the local record as text with every trailing "/" removed ("" when absent).
std::string server_base_url(const Record& local);

// The address of the version request for `local`. LauncherError "auth.server_url is empty".
std::string version_request_url(const Record& local);

// GETs the version request and returns the response object. NetworkError, JsonError (a body with
// a byte-order mark or not valid UTF-8 JSON), LauncherError "auth.server_url is empty" /
// "version response is invalid". A body still arriving after `total_limit` is the NetworkError
// "version request timed out after N seconds".
Record fetch_latest_version(const Record& local, Env& env,
                            std::chrono::seconds total_limit = VERSION_REQUEST_TOTAL_LIMIT);

// The two halves of fetch_latest_version: the response's exact bytes (NetworkError, LauncherError
// "auth.server_url is empty" / "version response is too large"), and their parsing as the response
// object (JsonError, LauncherError "version response is invalid").
std::string fetch_version_response_bytes(const Record& local, Env& env,
                                         std::chrono::seconds total_limit = VERSION_REQUEST_TOTAL_LIMIT);
std::string fetch_version_response_bytes(const Record& local, const RequestDeadline& deadline);
Record parse_version_response(std::string_view body);

// The first non-empty of `minimum_supported_version`, `min_supported_version`, `min_supported`
// as text; "" for none.
std::string minimum_supported_version(const Record& remote);

// True when `text` is decimal numbers joined by single dots ("1.0.71"; at most 64 characters):
// a version that every reader orders alike ("1.0.71-hotfix9" reads as 1.0.719).
bool is_plain_version_text(std::string_view text);

// For a signed response, whose minimum the client must obey: LauncherError
// "version response <member> is not a version: <text>" when the minimum (the first non-empty of
// the three names) is not plain version text, "version response <member> <minimum> is above the
// offered version <version>" when it is newer than the offered version (the client would install
// the offer again at every start, or go back to an older one). Nothing without a minimum.
void require_consistent_minimum(const Record& remote);

// Whether to install the offered version. Never fails.
bool should_update(const Record& local, const Record& remote);

// The package address: absolute http(s) addresses unchanged, others resolved below the server.
// LauncherError "download_url is empty".
std::string resolve_download_url(const Record& local, const Record& remote);

// The primary address followed by the distinct non-empty mirrors, in order. Never empty.
std::vector<std::string> resolve_download_urls(const Record& local, const Record& remote);

}  // namespace brellium
