// A small programmable HTTP/1.1 server on 127.0.0.1 for the test suite. Each test installs
// handlers per path; a handler gets the parsed request and the raw connection, so it can answer
// normally or misbehave (cut the connection mid-body, send fewer bytes than announced, stall).
// Every request is recorded. Connections are closed after each response.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/stepped_clock.h"

namespace brellium::testing {

struct FixtureRequest {
  std::string method;
  std::string target;                          // as sent: path plus query
  std::string path;                            // target up to '?'
  std::string query;                           // after '?', or ""
  std::string request_line;                    // e.g. "GET /x?y HTTP/1.1"
  std::map<std::string, std::string> headers;  // names in lower case
  std::string header(const std::string& lower_name) const;
};

class FixtureConnection {
 public:
  explicit FixtureConnection(int fd) : fd_(fd) {}
  // Writes raw bytes; returns false when the peer has gone away.
  bool write(const std::string& bytes);
  // Writes a complete response with Content-Length (omit the body for HEAD yourself).
  void respond(int status, const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body);
  // Closes the connection at once (for example mid-body).
  void drop();
  // Aborts the connection: the peer sees a reset rather than an orderly end.
  void reset();
  bool was_reset() const { return reset_; }
  // True when the peer has closed or reset the connection (a client sends nothing after its
  // request, so anything to read means that).
  bool peer_gone() const;
  int fd() const { return fd_; }

 private:
  int fd_;
  bool reset_ = false;
};

using FixtureHandler = std::function<void(const FixtureRequest&, FixtureConnection&)>;

// A misbehaviour of serve_bytes for one request (fault injection).
struct ServeFault {
  enum class Kind {
    none,
    status,           // answer with `status` and a short body
    cut,              // send the head and `offset` body bytes, then reset the connection
    short_body,       // announce the full length, send `offset` body bytes, then close in order
    stall,            // send the head and `offset` body bytes, then nothing for `stall_ms`, then close
    whole_for_range,  // answer a Range request with 200 and the whole body
  };
  Kind kind = Kind::none;
  int status = 503;
  std::uint64_t offset = 0;
  int stall_ms = 0;
};

// How serve_bytes answers.
struct ServeOptions {
  std::string accept_ranges = "bytes";  // "" sends no Accept-Ranges header
  bool honour_ranges = true;            // false: a Range request gets 200 and the whole body
  int head_status = 0;                  // non-zero: HEAD answers with this status and no body
  bool send_content_length = true;
  std::string content_type = "application/octet-stream";
  // Fault injection: asked for every request of the path with its running number (from 1).
  std::function<ServeFault(const FixtureRequest&, int request_number)> fault;
  // Non-zero: bodies are sent at about this many bytes per second (a slow server).
  std::uint64_t bytes_per_second = 0;
  // The clock that rate is kept on (empty: the real one); while the server waits for it, a peer
  // that goes away ends the response.
  std::shared_ptr<SteppedClock> pace;
};

class FixtureServer {
 public:
  FixtureServer();
  ~FixtureServer();
  FixtureServer(const FixtureServer&) = delete;
  FixtureServer& operator=(const FixtureServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" + path
  std::string url(const std::string& path = "") const;

  // Handler for an exact path (the part before '?'). Unknown paths get 404.
  void route(const std::string& path, FixtureHandler handler);
  // Serves `body` at `path` for GET and HEAD, with byte ranges as `options` say.
  void serve_bytes(const std::string& path, std::string body, ServeOptions options = {});
  // Serves a JSON text with Content-Type application/json.
  void serve_json(const std::string& path, const std::string& json_text);

  std::vector<FixtureRequest> requests() const;
  std::vector<FixtureRequest> requests_for(const std::string& path) const;
  void clear_requests();

 private:
  void accept_loop();
  void handle(int fd);

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::map<std::string, FixtureHandler> routes_;
  std::vector<FixtureRequest> requests_;
  std::vector<std::thread> workers_;
};

}  // namespace brellium::testing
