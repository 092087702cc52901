// The direct HTTP client: every HTTP(S) request the launcher makes itself, never through a proxy.
//
// Rules: a fresh connection per request, closed after the response; proxies ignored whatever the
// environment says; "Accept-Encoding: identity"; no cookies; only http and https (for requests
// and redirects); redirects 301/302/303/307/308 followed for GET and HEAD keeping the method and
// the caller's headers, at most 10 in a row; every other final status outside 200-299 is a
// NetworkError naming the status; certificates checked against the system's trusted roots with
// the host name; `timeout_seconds` limits connecting and each read (a read that brings no byte
// for that long fails). That limit is measured on the steady clock, not through Env: it bounds a
// real wait on a real socket, which an injected clock would not shorten (a test shortens
// `timeout_seconds` instead, and ends a wait early through `while_waiting`).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brellium {

struct HttpRequest {
  std::string url;
  std::string method = "GET";                                // "GET" or "HEAD"
  std::vector<std::pair<std::string, std::string>> headers;  // sent as given, in order
  int timeout_seconds = 30;
  // Called on the calling thread every WHILE_WAITING_INTERVAL_MS or sooner while the client
  // waits for the server (connecting, the headers, a read that receives nothing yet); it may
  // throw to end the request. Empty: nothing is called.
  std::function<void()> while_waiting;
};

// The longest the client waits for the server between two calls of HttpRequest::while_waiting.
inline constexpr int WHILE_WAITING_INTERVAL_MS = 50;

// An open response: the final status and headers are known; the body is read on demand.
class HttpResponse {
 public:
  virtual ~HttpResponse() = default;
  virtual int status() const = 0;
  // Value of a header of the final response (name compared without regard to case), if present.
  virtual std::optional<std::string> header(const std::string& name) const = 0;
  // Reads up to `size` body bytes into `buffer`; returns 0 at the end of the body.
  // Throws NetworkError (timeout, connection lost, body shorter than announced).
  virtual std::size_t read(char* buffer, std::size_t size) = 0;
  // Reads the whole remaining body.
  std::string read_all();
  // Closes the connection without reading the rest of the body. Also done by the destructor.
  virtual void close() = 0;
};

// Sends the request and returns once the final response's headers have arrived.
// Throws NetworkError for every failure listed above (including an unusable address).
std::unique_ptr<HttpResponse> http_open(const HttpRequest& request);

}  // namespace brellium
