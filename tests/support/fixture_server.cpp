/*
 * Runs a small HTTP/1.1 server on the loopback address, with scripted answers and faults for
 * download tests. The constructor opens the socket and starts a thread that accepts connections.
 * Each connection gets its own worker thread, which reads one request head, records it, finds the
 * handler by path and calls it, then closes the socket. Handlers answer through the connection
 * object, and the one for byte bodies adds ranges, pacing and faults. The routes, the recorded
 * requests and the worker list share one mutex, which is not held while a handler runs.
 */
#include "tests/support/fixture_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "launcher/base/text.h"

namespace brellium::testing {

namespace {

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Parses "bytes=a-b" (also "a-" and "-n"); returns false when it cannot.
bool parse_range(const std::string& value, std::uint64_t size, std::uint64_t& start, std::uint64_t& end) {
  std::string v = trim_space(value);
  if (v.rfind("bytes=", 0) != 0) return false;
  v = v.substr(6);
  // Several ranges in one header are refused rather than answered in part.
  if (v.find(',') != std::string::npos) return false;
  auto dash = v.find('-');
  if (dash == std::string::npos) return false;
  std::string a = v.substr(0, dash), b = v.substr(dash + 1);
  try {
    // A suffix range counts from the end: "-30" of 100 bytes gives 70 to 99, and "-500" gives the
    // whole body.
    if (a.empty()) {
      std::uint64_t n = std::stoull(b);
      if (n == 0 || size == 0) return false;
      start = n >= size ? 0 : size - n;
      end = size - 1;
    } else {
      start = std::stoull(a);
      // The end is inclusive and cut to the last byte. For an empty body `size - 1` wraps around,
      // but the final check still refuses the range because no start is below 0.
      end = b.empty() ? size - 1 : std::min<std::uint64_t>(std::stoull(b), size - 1);
    }
  } catch (...) {
    // std::stoull throws when there are no digits or the number does not fit, so "bytes=-" ends
    // here.
    return false;
  }
  return start <= end && start < size;
}

// Sends `size` bytes, at about `rate` bytes per second on `pace` (empty: the real clock) when
// `rate` is not 0. False when the peer has gone away.
bool write_paced(FixtureConnection& conn, const char* data, std::uint64_t size, std::uint64_t rate,
                 SteppedClock* pace) {
  if (rate == 0) return conn.write(std::string(data, size));
  // About a fiftieth of a second of data per write, but at least 1024 bytes: a rate of 100000
  // gives 2000 bytes.
  const std::uint64_t chunk = std::max<std::uint64_t>(rate / 50, 1024);
  if (pace) {
    const int id = pace->start_response();
    const double begin = pace->now();
    bool sent = true;
    for (std::uint64_t off = 0; sent && off < size;) {
      const std::uint64_t n = std::min(chunk, size - off);
      sent = conn.write(std::string(data + off, n));
      off += n;
      // Compares the time since the beginning with the time all bytes so far should take: 2000
      // bytes at 100000 per second are due at 0.02 s. The time is read again after each wait, and
      // a peer that left ends the response.
      while (sent && pace->now() - begin < static_cast<double>(off) / static_cast<double>(rate)) {
        if (conn.peer_gone()) sent = false;
        if (sent) pace->wait_for_step(id);
      }
    }
    // Reached after a failed write too, because the loops stop through `sent` and do not return,
    // so each started response is also ended on the clock.
    pace->end_response(id);
    return sent;
  }
  const auto begin = std::chrono::steady_clock::now();
  for (std::uint64_t off = 0; off < size;) {
    const std::uint64_t n = std::min(chunk, size - off);
    if (!conn.write(std::string(data + off, n))) return false;
    off += n;
    // The due time is counted from `begin`, not from the last write, so small delays do not add
    // up.
    std::this_thread::sleep_until(begin + std::chrono::microseconds(off * 1000000 / rate));
  }
  return true;
}

// Holds the connection open for up to `ms` milliseconds, ending early when the peer closes it.
void wait_for_peer_or(FixtureConnection& conn, int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  char buf[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{conn.fd(), POLLIN, 0};
    // Short polls keep the deadline accurate to about 20 ms. Bytes that arrive are thrown away;
    // only a close or a real error ends the wait early.
    if (::poll(&p, 1, 20) > 0) {
      ssize_t n = ::recv(conn.fd(), buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return;
    }
  }
}

}  // namespace

std::string FixtureRequest::header(const std::string& lower_name) const {
  // `handle` stores the names in lower case, so any other spelling finds nothing. A missing header
  // and an empty one look the same.
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

bool FixtureConnection::peer_gone() const {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char byte;
  // Peeking leaves the byte in the socket for a later read. Zero means the peer closed its side;
  // no data yet does not count as gone.
  const ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

bool FixtureConnection::write(const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test program. A send may take only part of the bytes, hence the loop.
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

void FixtureConnection::respond(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                                const std::string& body) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  bool has_length = false;
  for (const auto& [k, v] : headers) {
    head += k + ": " + v + "\r\n";
    // A length given by the caller is kept, in whatever letter case, so a handler can announce one
    // that differs from the body.
    if (to_lower_ascii(k) == "content-length") has_length = true;
  }
  if (!has_length) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  head += "Connection: close\r\n\r\n";
  write(head + body);
}

void FixtureConnection::reset() {
  if (fd_ >= 0 && !reset_) {
    // A zero linger time makes the later close send a TCP reset and discard unsent data. Nothing
    // is closed here; `handle` does that.
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    reset_ = true;
  }
}

void FixtureConnection::drop() {
  // Only shuts both directions down. The descriptor stays open because `handle` still uses and
  // closes it.
  if (fd_ >= 0) {
    ::shutdown(fd_, SHUT_RDWR);
  }
}

FixtureServer::FixtureServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port, which is read back below for `url`.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 128) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("bind/listen failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, when the listening socket and the port are set.
  acceptor_ = std::thread([this] { accept_loop(); });
}

FixtureServer::~FixtureServer() {
  // Set before the shutdown that wakes the blocked accept, so the accepting thread sees why it
  // failed.
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Joined before the socket is closed and the workers are collected: after this no new worker can
  // appear.
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The threads are taken out under the lock but joined without it, since a worker needs the
    // same mutex to record its request and would otherwise never finish.
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
}

std::string FixtureServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void FixtureServer::route(const std::string& path, FixtureHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Replaces an earlier handler for the path. Requests already running keep their own copy of the
  // old one.
  routes_[path] = std::move(handler);
}

void FixtureServer::serve_bytes(const std::string& path, std::string body, ServeOptions options) {
  // The handler is copied for each request; the shared pointers keep one body and one counter
  // behind all copies.
  auto shared_body = std::make_shared<const std::string>(std::move(body));
  auto counter = std::make_shared<std::atomic<int>>(0);
  route(path, [shared_body, options, counter](const FixtureRequest& req, FixtureConnection& conn) {
    const std::string& data = *shared_body;
    // Counts from 1 and includes HEAD requests, so a fault can be chosen for, say, the second
    // request only.
    const int number = ++*counter;
    const ServeFault fault = options.fault ? options.fault(req, number) : ServeFault{};
    using Kind = ServeFault::Kind;
    if (fault.kind == Kind::status) {
      conn.respond(fault.status, {{"Content-Type", "text/plain"}}, req.method == "HEAD" ? "" : "injected failure");
      return;
    }
    std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", options.content_type}};
    if (!options.accept_ranges.empty()) headers.emplace_back("Accept-Ranges", options.accept_ranges);
    if (req.method == "HEAD") {
      if (fault.kind == Kind::cut) {
        conn.reset();
        return;
      }
      if (fault.kind == Kind::stall) {
        wait_for_peer_or(conn, fault.stall_ms);
        return;
      }
      if (options.head_status != 0) {
        conn.respond(options.head_status, {}, "");
        return;
      }
      // HEAD announces the size of the whole body, even if the request has a range.
      if (options.send_content_length) headers.emplace_back("Content-Length", std::to_string(data.size()));
      std::string head = "HTTP/1.1 200 OK\r\n";
      for (auto& [k, v] : headers) head += k + ": " + v + "\r\n";
      if (!options.send_content_length) head += "Content-Length: 0\r\n";
      conn.write(head + "Connection: close\r\n\r\n");
      return;
    }
    std::string range = req.header("range");
    std::uint64_t start = 0, end = data.empty() ? 0 : data.size() - 1;
    int status = 200;
    // When ranges are not honoured, or the fault asks for it, the header is ignored and the whole
    // body goes out with status 200.
    if (!range.empty() && options.honour_ranges && fault.kind != Kind::whole_for_range) {
      if (!parse_range(range, data.size(), start, end)) {
        conn.respond(416, {{"Content-Range", "bytes */" + std::to_string(data.size())}}, "");
        return;
      }
      headers.emplace_back("Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" +
                                                std::to_string(data.size()));
      status = 206;
    }
    // Both ends are inclusive, so 10 to 19 is 10 bytes. An empty body needs its own case, as 0 to
    // 0 would count as one.
    const std::uint64_t length = data.empty() ? 0 : end - start + 1;
    // Announces the full length even when a fault sends less. With 1000 bytes and a fault offset
    // of 300, the client gets 300 and can tell that 700 are missing.
    if (options.send_content_length) headers.emplace_back("Content-Length", std::to_string(length));
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
    for (auto& [k, v] : headers) head += k + ": " + v + "\r\n";
    head += "Connection: close\r\n\r\n";

    std::uint64_t sent = length;
    // The offset counts from the start of the part being sent, not from the start of the body.
    if (fault.kind == Kind::cut || fault.kind == Kind::short_body || fault.kind == Kind::stall)
      sent = std::min<std::uint64_t>(fault.offset, length);
    if (!conn.write(head)) return;
    if (!write_paced(conn, data.data() + start, sent, options.bytes_per_second, options.pace.get())) return;
    // After the shortened body, a cut resets the connection, a stall keeps it open and silent, and
    // a short body gets the orderly close.
    if (fault.kind == Kind::cut) conn.reset();
    if (fault.kind == Kind::stall) wait_for_peer_or(conn, fault.stall_ms);
  });
}

void FixtureServer::serve_json(const std::string& path, const std::string& json_text) {
  route(path, [json_text](const FixtureRequest& req, FixtureConnection& conn) {
    conn.respond(200, {{"Content-Type", "application/json"}}, req.method == "HEAD" ? "" : json_text);
  });
}

std::vector<FixtureRequest> FixtureServer::requests() const {
  // Returns a copy, because workers may add requests while the caller looks at the list.
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::vector<FixtureRequest> FixtureServer::requests_for(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<FixtureRequest> out;
  for (const auto& r : requests_)
    if (r.path == path) out.push_back(r);
  return out;
}

void FixtureServer::clear_requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
}

void FixtureServer::accept_loop() {
  while (!stopping_) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      // An interrupted call or a client that left before being accepted is no reason to stop;
      // other errors end the loop.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Finished threads stay in the list until the destructor joins them.
    workers_.emplace_back([this, fd] { handle(fd); });
  }
}

void FixtureServer::handle(int fd) {
  // Read the request head (bounded: 64 KiB, 10 seconds).
  std::string buf;
  char chunk[4096];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (buf.find("\r\n\r\n") == std::string::npos && buf.size() < 65536) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    // The deadline covers the whole head, so a client sending a byte at a time cannot extend it.
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  auto head_end = buf.find("\r\n\r\n");
  // An incomplete head is neither recorded nor answered.
  if (head_end == std::string::npos) {
    ::close(fd);
    return;
  }
  FixtureRequest req;
  std::string head = buf.substr(0, head_end);
  auto line_end = head.find("\r\n");
  req.request_line = head.substr(0, line_end);
  {
    auto sp1 = req.request_line.find(' ');
    auto sp2 = req.request_line.rfind(' ');
    req.method = req.request_line.substr(0, sp1);
    // "GET /a?b=1 HTTP/1.1" gives the target "/a?b=1", the path "/a" and the query "b=1". With
    // fewer than two spaces the target is empty.
    req.target = sp2 > sp1 ? req.request_line.substr(sp1 + 1, sp2 - sp1 - 1) : "";
    auto q = req.target.find('?');
    req.path = req.target.substr(0, q);
    req.query = q == std::string::npos ? "" : req.target.substr(q + 1);
  }
  std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    auto e = head.find("\r\n", pos);
    // The last header line has no line break, because the head was cut before the blank line.
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    // Lines without a colon are skipped, and a repeated header keeps its last value.
    auto colon = line.find(':');
    if (colon != std::string::npos)
      req.headers[to_lower_ascii(line.substr(0, colon))] = trim_space(line.substr(colon + 1));
    pos = e + 2;
  }
  FixtureHandler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded before the handler runs, so a client that has its answer can already find its
    // request in the list.
    requests_.push_back(req);
    auto it = routes_.find(req.path);
    // Copied so that it runs without the lock; a slow or stalled response would otherwise block
    // all other requests.
    if (it != routes_.end()) handler = it->second;
  }
  FixtureConnection conn(fd);
  if (handler) {
    handler(req, conn);
  } else {
    conn.respond(404, {{"Content-Type", "text/plain"}}, "not found");
  }
  if (conn.was_reset()) {
    ::close(fd);  // with a zero linger time: the peer gets a reset
    return;
  }
  ::shutdown(fd, SHUT_WR);
  // Drain what the client still sends, briefly, so the close is orderly.
  pollfd p{fd, POLLIN, 0};
  // Closing with unread input can make TCP send a reset and lose the response. Reading stops when
  // the peer closes or is silent for 200 ms.
  while (::poll(&p, 1, 200) > 0 && ::recv(fd, chunk, sizeof chunk, 0) > 0) {
  }
  ::close(fd);
}

}  // namespace brellium::testing
