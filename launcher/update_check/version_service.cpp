/*
 * Asks the update server for its latest version, then works out whether to install it and from
 * which addresses. The request address is built from the local record, the body is read under both
 * a per-read timeout and an overall deadline, and the bytes are parsed into a JSON object. The
 * decision and address functions work on the two records alone and make no request. The update
 * decision and the check of signed responses pick the minimum through the same helper, so they
 * judge the same member.
 */
#include "launcher/update_check/version_service.h"

#include <algorithm>
#include <chrono>
#include <unordered_set>

#include "launcher/base/errors.h"
#include "launcher/base/text.h"
#include "launcher/net/http_client.h"
#include "launcher/net/url_text.h"
#include "launcher/update_check/version.h"

namespace brellium {

std::string server_base_url(const Record& local) {
  std::string url = member_text(member_object(local, "auth"), "server_url");
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string version_request_url(const Record& local) {
  std::string base = server_base_url(local);
  if (base.empty()) throw LauncherError("auth.server_url is empty");
  return base + "/api/app/version?" +
         form_encode({{"current_version", member_text(local, "version", "0.0.0")},
                      {"channel", member_text(local, "channel", "stable")}});
}

Record fetch_latest_version(const Record& local, Env& env, std::chrono::seconds total_limit) {
  return parse_version_response(fetch_version_response_bytes(local, env, total_limit));
}

RequestDeadline RequestDeadline::after(Env& env, std::chrono::milliseconds limit, std::string failure) {
  // The limit is turned into a fixed moment on the clock, so time spent between this call and the
  // request counts too. A limit of 60000 ms adds 60.0 seconds.
  return {&env, env.monotonic_seconds() + std::chrono::duration<double>(limit).count(), std::move(failure)};
}

void RequestDeadline::check() const {
  if (env->monotonic_seconds() > at) throw NetworkError(failure);
}

std::string fetch_small_body(const std::string& url, std::size_t limit, const RequestDeadline& deadline) {
  HttpRequest request;
  request.url = url;
  request.timeout_seconds = VERSION_REQUEST_TIMEOUT_SECONDS;
  // The per-read timeout never ends a body dripped a byte at a time, nor a server that takes its
  // time to answer: the deadline is checked while the client waits and after every read.
  request.while_waiting = [&deadline] { deadline.check(); };
  // A deadline that has already passed ends here, before a connection is opened.
  deadline.check();
  auto response = http_open(request);
  std::string body;
  char block[16384];
  while (body.size() <= limit) {
    // Never asks for more than one byte past the limit. With a limit of 20000 the first read asks
    // for 16384 bytes and, if filled, the next for 3617, so the body stops at 20001. The loop
    // condition keeps this at 1 or more, so a read of 0 bytes means the end of the body and not an
    // empty request.
    const std::size_t want = std::min(sizeof block, limit + 1 - body.size());
    const std::size_t n = response->read(block, want);
    // Checked before the end of the body is recognised, so a body that completes too late fails as
    // well.
    deadline.check();
    if (n == 0) break;
    body.append(block, n);
  }
  response->close();
  return body;
}

std::string fetch_version_response_bytes(const Record& local, Env& env, std::chrono::seconds total_limit) {
  return fetch_version_response_bytes(
      local,
      RequestDeadline::after(env, total_limit,
                             "version request timed out after " + std::to_string(total_limit.count()) + " seconds"));
}

std::string fetch_version_response_bytes(const Record& local, const RequestDeadline& deadline) {
  std::string body = fetch_small_body(version_request_url(local), VERSION_RESPONSE_LIMIT, deadline);
  if (body.size() > VERSION_RESPONSE_LIMIT) throw LauncherError("version response is too large");
  return body;
}

Record parse_version_response(std::string_view body) {
  Record remote = parse_json_text(body, /*allow_bom=*/false);
  if (!remote.is_object()) throw LauncherError("version response is invalid");
  return remote;
}

namespace {

// The name of the minimum's member the response uses, nullptr for none.
const char* minimum_member(const Record& remote) {
  // The order is the precedence, and an empty member does not hide a filled one further on.
  for (const char* name : {"minimum_supported_version", "min_supported_version", "min_supported"}) {
    if (!member_absent_or_empty(remote, name)) return name;
  }
  return nullptr;
}

}  // namespace

std::string minimum_supported_version(const Record& remote) {
  const char* name = minimum_member(remote);
  return name == nullptr ? "" : member_text(remote, name);
}

bool is_plain_version_text(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  bool digit_before = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      digit_before = true;
    } else if (c == '.' && digit_before) {
      digit_before = false;
    } else {
      return false;
    }
  }
  return digit_before;
}

void require_consistent_minimum(const Record& remote) {
  const char* name = minimum_member(remote);
  if (name == nullptr) return;
  const std::string minimum = member_text(remote, name);
  // A response without a version counts as 0.0.0, so any minimum above zero is then refused.
  const std::string offered = member_text(remote, "version", "0.0.0");
  if (!is_plain_version_text(minimum)) {
    throw LauncherError("version response " + std::string(name) + " is not a version: " + minimum);
  }
  // Equality passes: a minimum of 1.0.70 fits an offer of 1.0.70, while 1.0.99 does not.
  if (compare_versions(minimum, offered) > 0) {
    throw LauncherError("version response " + std::string(name) + " " + minimum + " is above the offered version " +
                        offered);
  }
}

bool should_update(const Record& local, const Record& remote) {
  Record update = member_object(local, "update");
  auto enabled = update.find("enabled");
  // Only a JSON false switches updates off; a missing member or the string "false" leaves them on.
  if (enabled != update.end() && enabled->is_boolean() && !enabled->get<bool>()) return false;
  std::string current = member_text(local, "version", "0.0.0");
  std::string offered = member_text(remote, "version", "0.0.0");
  std::string minimum = minimum_supported_version(remote);
  // Comes before the minimum is weighed: without an address there is nothing to install, even for
  // a client that is too old.
  if (trim_space(member_text(remote, "download_url")).empty()) return false;
  // A client below the minimum updates whatever the offered version is. With current 1.0.5,
  // minimum 1.0.6 and offered 1.0.5 the result is true, though the last comparison alone would say
  // false.
  if (!minimum.empty() && compare_versions(current, minimum) < 0) return true;
  return compare_versions(current, offered) < 0;
}

std::string resolve_download_url(const Record& local, const Record& remote) {
  std::string url = trim_space(member_text(remote, "download_url"));
  if (url.empty()) throw LauncherError("download_url is empty");
  if (url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0) return url;
  std::size_t slashes = url.find_first_not_of('/');
  url.erase(0, slashes == std::string::npos ? url.size() : slashes);
  return resolve_reference(server_base_url(local) + "/", url);
}

std::vector<std::string> resolve_download_urls(const Record& local, const Record& remote) {
  std::vector<std::string> urls{resolve_download_url(local, remote)};
  // Starts with the primary address, so a mirror that repeats it is dropped.
  std::unordered_set<std::string> seen{urls.front()};
  if (remote.is_object()) {
    auto mirrors = remote.find("download_mirrors");
    if (mirrors != remote.end() && mirrors->is_array()) {
      for (const auto& element : *mirrors) {
        // Mirrors are only trimmed, not resolved against the server as the primary address is, and
        // duplicates are found by exact text.
        std::string url = is_empty_value(element) ? "" : trim_space(value_text(element));
        if (!url.empty() && seen.insert(url).second) urls.push_back(std::move(url));
      }
    }
  }
  return urls;
}

}  // namespace brellium
