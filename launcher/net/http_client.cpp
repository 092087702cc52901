// The direct HTTP client on libcurl's multi interface: one easy handle and one multi handle per
// request, driven by the thread that reads the response. The body is handed out in the caller's
// block sizes from a small bounded buffer; when the buffer is full the transfer pauses, so a
// response of any size is streamed without being held in memory.
#include "launcher/net/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <mutex>

#include "launcher/base/errors.h"
#include "launcher/base/text.h"

namespace brellium {

namespace {

using Clock = std::chrono::steady_clock;

// Body bytes buffered ahead of the reader before the transfer pauses.
constexpr std::size_t BODY_BUFFER_LIMIT = 512 * 1024;
// A long, because curl_easy_setopt reads the value of a numeric option as one.
constexpr long RECEIVE_BUFFER_SIZE = 64 * 1024;

// Runs the library's global setup once per process, even with several threads. If the setup
// throws, call_once leaves the flag unset, so the next request tries again.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) throw NetworkError("cannot initialise the HTTP library");
  });
}

const std::string& default_user_agent() {
  static const std::string agent = [] {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    return std::string("libcurl/") + (info && info->version ? info->version : "");
  }();
  return agent;
}

// Fills in the reason for a status line that carries none: a bare 404 becomes "HTTP Error 404: Not
// Found". A status outside the list gives an empty reason.
const char* standard_reason(int status) {
  switch (status) {
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// Must match the statuses libcurl follows. 300 and 304 are absent, so on_header takes them as
// final and open() turns them into an error.
bool is_followed_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Checks the address with the URL parser before anything is sent: a scheme is required and must
// be http or https, the port must be a number. Returns the address as libcurl will use it.
std::string checked_url(const std::string& url) {
  CURLU* handle = curl_url();
  if (!handle) throw NetworkError("out of memory");
  // Releases the URL handle on each way out, including the throws below.
  struct Guard {
    CURLU* h;
    ~Guard() { curl_url_cleanup(h); }
  } guard{handle};
  // With no flags set, the parser does not guess a missing scheme, so "example.com/x" is refused
  // here.
  CURLUcode rc = curl_url_set(handle, CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) {
    throw NetworkError("unusable address " + url + ": " + curl_url_strerror(rc));
  }
  char* scheme = nullptr;
  if (curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || !scheme) {
    throw NetworkError("unusable address " + url + ": no scheme");
  }
  std::string s = to_lower_ascii(scheme);
  // The scheme was copied into s first; after this call the pointer is no longer valid.
  curl_free(scheme);
  // The parser also accepts other schemes libcurl knows, such as ftp, so the restriction to HTTP
  // has to be made here.
  if (s != "http" && s != "https") throw NetworkError("unknown url type: " + s);
  char* full = nullptr;
  if (curl_url_get(handle, CURLUPART_URL, &full, 0) != CURLUE_OK || !full) {
    throw NetworkError("unusable address " + url);
  }
  std::string out = full;
  curl_free(full);
  return out;
}

// One request from start to end: open() sends it and waits for the final headers, read() hands out
// the body, close() releases the handles. The static callbacks run on the calling thread, inside
// pump(), and leave their results in the members. Their address argument is this object, so it
// must not move while a transfer exists.
class CurlResponse final : public HttpResponse {
 public:
  explicit CurlResponse(const HttpRequest& request);
  ~CurlResponse() override { close(); }

  int status() const override { return status_; }
  std::optional<std::string> header(const std::string& name) const override;
  std::size_t read(char* buffer, std::size_t size) override;
  void close() override;

  // Separate from the constructor, so that a throw here leaves a complete object whose destructor
  // still frees the handles created so far.
  void open();

 private:
  static size_t on_header(char* data, size_t size, size_t count, void* self);
  static size_t on_body(char* data, size_t size, size_t count, void* self);
  static int on_prereq(void* self, char*, char*, int, int);
  static int on_progress(void* self, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow);

  // Drives the transfer until `ready()` holds, the transfer ends, or no byte arrives for the
  // timeout (then NetworkError "timed out").
  template <typename Ready>
  void pump(Ready ready);
  void throw_transfer_error() const;
  std::size_t buffered() const { return body_.size() - body_offset_; }

  HttpRequest request_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  curl_slist* header_list_ = nullptr;
  // libcurl writes its detailed message here during the transfer, so the array must live as long
  // as the easy handle. An empty string means there is no detail.
  char error_[CURL_ERROR_SIZE] = {};

  // The header block being received; replaced by each new status line until the final one.
  int status_ = 0;
  std::string reason_;
  // Kept in order of arrival with duplicates; header() returns the first match.
  std::vector<std::pair<std::string, std::string>> headers_;
  bool headers_final_ = false;

  std::string body_;
  // Bytes of body_ before this offset have already been handed to the reader.
  std::size_t body_offset_ = 0;
  bool paused_ = false;

  bool done_ = false;
  // Meaningful once done_ is set. It is then kept, so each later read reports the same failure.
  CURLcode result_ = CURLE_OK;

  // Read-timeout bookkeeping: the clock runs only while a connection is established.
  bool connected_ = false;
  Clock::time_point last_activity_{};
  curl_off_t seen_bytes_ = 0;
};

CurlResponse::CurlResponse(const HttpRequest& request) : request_(request) {}

size_t CurlResponse::on_header(char* data, size_t size, size_t count, void* p) {
  auto* self = static_cast<CurlResponse*>(p);
  // Returning any other number than this makes libcurl abort the transfer.
  std::size_t n = size * count;
  self->last_activity_ = Clock::now();
  if (self->headers_final_) return n;  // trailers after a chunked body
  std::string_view line(data, n);
  // A new status line discards the block before it, so after a 301 followed by a 200 only the
  // headers of the 200 remain.
  if (line.rfind("HTTP/", 0) == 0) {
    self->headers_.clear();
    self->reason_.clear();
    self->status_ = 0;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      // For "HTTP/1.1 404 Not Found" the first space is at 8, rest is "404 Not Found", code is
      // "404" and the reason is "Not Found". A code that is not three digits leaves status_ at 0.
      std::string rest = trim_space(line.substr(sp + 1));
      auto sp2 = rest.find(' ');
      std::string code = rest.substr(0, sp2);
      if (code.size() == 3 && std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }))
        self->status_ = std::stoi(code);
      if (sp2 != std::string::npos) self->reason_ = trim_space(std::string_view(rest).substr(sp2 + 1));
    }
    return n;
  }
  if (line == "\r\n" || line == "\n") {
    bool interim = self->status_ >= 100 && self->status_ < 200;
    // A redirect without a usable Location is not followed, so no further block would come; its
    // headers have to count as final.
    bool followed = is_followed_redirect(self->status_) && self->header("location").has_value() &&
                    !trim_space(*self->header("location")).empty();
    // Neither a 1xx block nor a followed redirect is the answer. Marking one as final would end
    // the wait in open() with the wrong status.
    if (!interim && !followed) {
      self->headers_final_ = true;
    } else {
      // A new connection follows for a redirect; its connecting time is not a read.
      self->connected_ = false;
    }
    return n;
  }
  // A line starting with a blank continues the previous header: "a: b" followed by " c" gives the
  // value "b c".
  if ((line[0] == ' ' || line[0] == '\t') && !self->headers_.empty()) {
    // Appended in two steps: for " " + a temporary string, GCC 12 (the mingw-w64 cross build)
    // warns of overlapping copies inside std::string that cannot happen (-Wrestrict).
    std::string& value = self->headers_.back().second;
    value += ' ';
    value += trim_space(line);
    return n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    self->headers_.emplace_back(trim_space(line.substr(0, colon)), trim_space(line.substr(colon + 1)));
  }
  return n;
}

size_t CurlResponse::on_body(char* data, size_t size, size_t count, void* p) {
  auto* self = static_cast<CurlResponse*>(p);
  std::size_t n = size * count;
  // Tested before appending, so the buffer may exceed the limit by part of a chunk: 524287
  // buffered bytes plus a chunk of 16384 make 540671. libcurl keeps the refused chunk and delivers
  // it again after the pause.
  if (self->buffered() >= BODY_BUFFER_LIMIT) {
    self->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  // Drops what the reader has consumed before growing the string, so body_ does not accumulate the
  // whole response.
  if (self->body_offset_ > 0) {
    self->body_.erase(0, self->body_offset_);
    self->body_offset_ = 0;
  }
  self->body_.append(data, n);
  self->last_activity_ = Clock::now();
  return n;
}

// Called by libcurl once the connection is ready and before the request is sent, which starts the
// read timeout. Connecting has its own limit, set in open().
int CurlResponse::on_prereq(void* p, char*, char*, int, int) {
  auto* self = static_cast<CurlResponse*>(p);
  self->connected_ = true;
  self->last_activity_ = Clock::now();
  return CURL_PREREQFUNC_OK;
}

int CurlResponse::on_progress(void* p, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* self = static_cast<CurlResponse*>(p);
  // libcurl also calls this when nothing moves, so only a changed total counts as activity. The
  // test for inequality also covers totals that start again from zero.
  if (dlnow + ulnow != self->seen_bytes_) {
    self->seen_bytes_ = dlnow + ulnow;
    self->last_activity_ = Clock::now();
  }
  return 0;
}

std::optional<std::string> CurlResponse::header(const std::string& name) const {
  std::string wanted = to_lower_ascii(name);
  for (const auto& [k, v] : headers_)
    if (to_lower_ascii(k) == wanted) return v;
  return std::nullopt;
}

// Call only with a failed result_. A stall found by pump() and a timeout reported by libcurl give
// the same text.
void CurlResponse::throw_transfer_error() const {
  if (result_ == CURLE_OPERATION_TIMEDOUT) throw NetworkError("timed out");
  std::string text = error_[0] ? std::string(error_) : std::string(curl_easy_strerror(result_));
  throw NetworkError(text);
}

template <typename Ready>
void CurlResponse::pump(Ready ready) {
  // A timeout of zero or less is raised to one second.
  const auto limit = std::chrono::seconds(std::max(1, request_.timeout_seconds));
  // Time spent outside this call (the caller busy between reads) does not count as a stall.
  last_activity_ = Clock::now();
  if (paused_) {
    // Cleared before the call, because resuming may deliver the held data at once, and on_body may
    // then set the flag again.
    paused_ = false;
    curl_easy_pause(easy_, CURLPAUSE_CONT);
  }
  while (!done_ && !ready()) {
    int running = 0;
    // Does not block: it moves whatever the sockets allow and runs the callbacks, which may make
    // ready() true.
    CURLMcode mc = curl_multi_perform(multi_, &running);
    if (mc != CURLM_OK) throw NetworkError(curl_multi_strerror(mc));
    int queued = 0;
    // The multi handle carries a single transfer, so a completion message can only concern this
    // one.
    while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        done_ = true;
        result_ = msg->data.result;
      }
    }
    // Checked again before waiting, so data that has just arrived is not held back by the poll.
    if (done_ || ready()) break;
    if (paused_) break;  // the buffer is full; the reader drains it first
    auto now = Clock::now();
    if (connected_ && now - last_activity_ >= limit) {
      // Ending the transfer here makes later reads fail with the same timeout instead of waiting
      // again.
      done_ = true;
      result_ = CURLE_OPERATION_TIMEDOUT;
      break;
    }
    const int longest_wait = request_.while_waiting ? WHILE_WAITING_INTERVAL_MS : 1000;
    int wait_ms = longest_wait;
    if (connected_) {
      // With a limit of 30 s and the last activity 29.6 s ago, left is 400 and the wait 401 ms.
      // The extra millisecond makes up for the truncation, so the poll does not wake just short of
      // the limit. With 10 s left, the wait is cut to longest_wait.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - (now - last_activity_)).count();
      wait_ms = static_cast<int>(std::clamp<long long>(left + 1, 1, longest_wait));
    }
    mc = curl_multi_poll(multi_, nullptr, 0, wait_ms, nullptr);
    if (mc != CURLM_OK) throw NetworkError(curl_multi_strerror(mc));
    if (request_.while_waiting) request_.while_waiting();
  }
}

void CurlResponse::open() {
  global_init();
  // Done before any handle is created, and the checked form is what goes to libcurl.
  std::string url = checked_url(request_.url);
  easy_ = curl_easy_init();
  multi_ = curl_multi_init();
  if (!easy_ || !multi_) throw NetworkError("cannot create an HTTP transfer");

  bool has_agent = false, has_encoding = false;
  for (const auto& [name, value] : request_.headers) {
    std::string n = to_lower_ascii(name);
    if (n == "user-agent") has_agent = true;
    if (n == "accept-encoding") has_encoding = true;
    std::string line = name + ": " + value;
    if (value.empty()) line = name + ";";  // libcurl's way of sending an empty header
    header_list_ = curl_slist_append(header_list_, line.c_str());
  }
  // Asks for the body unencoded, since no decoding is set up and read() returns the bytes as they
  // arrive.
  if (!has_encoding) header_list_ = curl_slist_append(header_list_, "Accept-Encoding: identity");

  // libcurl copies string options, so url may be a local. The error buffer, the header list and
  // this object are not copied, and must outlive the easy handle.
  curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_);
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
  // checked_url saw only the first address; this applies the same limit to redirect targets.
  curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy_, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(easy_, CURLOPT_POSTREDIR, 0L);
  curl_easy_setopt(easy_, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(easy_, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(easy_, CURLOPT_PROXY, "");
  // The asterisk matches every host, so proxy settings in the environment are not used.
  curl_easy_setopt(easy_, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 requires the certificate to name the host being contacted.
  curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L);
#ifdef _WIN32
  curl_easy_setopt(easy_, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, header_list_);
  if (!has_agent) curl_easy_setopt(easy_, CURLOPT_USERAGENT, default_user_agent().c_str());
  if (request_.method == "HEAD") {
    curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
  } else if (request_.method != "GET") {
    throw NetworkError("unsupported request method " + request_.method);
  }
  long timeout = std::max(1, request_.timeout_seconds);
  curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT, timeout);
  // Backstop for the exact per-read rule kept in pump().
  curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // One second longer than the rule in pump(), so that rule acts first: 30 s there, 31 s here.
  curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_TIME, timeout + 1);
  curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE, RECEIVE_BUFFER_SIZE);
  curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &CurlResponse::on_header);
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &CurlResponse::on_body);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(easy_, CURLOPT_PREREQFUNCTION, &CurlResponse::on_prereq);
  curl_easy_setopt(easy_, CURLOPT_PREREQDATA, this);
  curl_easy_setopt(easy_, CURLOPT_XFERINFOFUNCTION, &CurlResponse::on_progress);
  curl_easy_setopt(easy_, CURLOPT_XFERINFODATA, this);
  // Progress calls are off by default; without this line on_progress would not run.
  curl_easy_setopt(easy_, CURLOPT_NOPROGRESS, 0L);

  if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) throw NetworkError("cannot start an HTTP transfer");

  // Waits for the headers only. Body bytes that arrive in the meantime are already buffered for
  // read().
  pump([this] { return headers_final_; });
  if (!headers_final_) {
    if (result_ != CURLE_OK) throw_transfer_error();
    // The transfer ended without a complete final header block.
    if (status_ == 0) throw NetworkError("remote end closed connection without response");
  }
  // Whatever is not 2xx becomes an exception carrying the status, so http_open returns successful
  // responses only.
  if (status_ < 200 || status_ > 299) {
    std::string reason = reason_.empty() ? standard_reason(status_) : reason_;
    throw NetworkError("HTTP Error " + std::to_string(status_) + ": " + reason, static_cast<int>(status_));
  }
}

// Returns at least one byte, or 0 at the end of the body. It may return less than asked: with
// 16384 bytes buffered, a request for 65536 gets 16384.
std::size_t CurlResponse::read(char* buffer, std::size_t size) {
  if (size == 0) return 0;
  if (!easy_) throw NetworkError("the response is closed");
  // Touches the network only when the buffer is empty, which also gives a paused transfer its
  // chance to resume.
  if (buffered() == 0 && !done_) pump([this] { return buffered() > 0; });
  std::size_t n = std::min(size, buffered());
  if (n > 0) {
    std::memcpy(buffer, body_.data() + body_offset_, n);
    body_offset_ += n;
    if (body_offset_ == body_.size()) {
      body_.clear();
      body_offset_ = 0;
    }
    return n;
  }
  // Reached only with an empty buffer, so bytes received before a failure are handed out first.
  if (result_ != CURLE_OK) throw_transfer_error();
  return 0;
}

// Detaches the easy handle before either handle is freed, and frees the header list after the easy
// handle that refers to it. Null checks and resets allow repeated calls, and a call after open()
// failed halfway.
void CurlResponse::close() {
  if (multi_ && easy_) curl_multi_remove_handle(multi_, easy_);
  if (easy_) curl_easy_cleanup(easy_);
  if (multi_) curl_multi_cleanup(multi_);
  if (header_list_) curl_slist_free_all(header_list_);
  easy_ = nullptr;
  multi_ = nullptr;
  header_list_ = nullptr;
  body_.clear();
  body_offset_ = 0;
}

}  // namespace

// Holds the whole body in memory, so it suits small responses. A failure partway throws, and the
// part already read is lost.
std::string HttpResponse::read_all() {
  std::string out;
  char block[65536];
  while (std::size_t n = read(block, sizeof block)) out.append(block, n);
  return out;
}

std::unique_ptr<HttpResponse> http_open(const HttpRequest& request) {
  auto response = std::make_unique<CurlResponse>(request);
  response->open();
  return response;
}

}  // namespace brellium
