#include "launcher/net/http_client.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "launcher/base/errors.h"
#include "launcher/base/platform.h"
#include "tests/support/fixture_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tls_server.h"

namespace brellium {
namespace {

using testing::FixtureConnection;
using testing::FixtureRequest;
using testing::FixtureServer;
using Clock = std::chrono::steady_clock;

// The response is a temporary that dies once read_all has returned, so its connection is closed
// before the caller looks at the body. A NetworkError passes through and fails the calling test.
std::string fetch(const std::string& url, const std::string& method = "GET", int timeout = 10) {
  HttpRequest req;
  req.url = url;
  req.method = method;
  req.timeout_seconds = timeout;
  return http_open(req)->read_all();
}

// Opening and reading share one try block, so a failure in either stage yields its text.
// Exceptions other than NetworkError escape and fail the test; "<no failure>" is the marker
// callers compare against.
std::string failure_text(const HttpRequest& req) {
  try {
    http_open(req)->read_all();
  } catch (const NetworkError& e) {
    return e.what();
  }
  return "<no failure>";
}

std::string failure_text(const std::string& url) {
  HttpRequest req;
  req.url = url;
  return failure_text(req);
}

// Waits (bounded) until the client closes its end, so a handler can hold a connection open.
void wait_for_peer_close(FixtureConnection& conn, int max_ms = 5000) {
  // Received bytes are thrown away; a recv result of 0 means the peer closed in an orderly way.
  // Polling in 50 ms slices lets the loop recheck the deadline, and MSG_DONTWAIT keeps recv from
  // blocking past it.
  char buf[256];
  auto deadline = Clock::now() + std::chrono::milliseconds(max_ms);
  while (Clock::now() < deadline) {
    pollfd p{conn.fd(), POLLIN, 0};
    if (::poll(&p, 1, 50) > 0 && ::recv(conn.fd(), buf, sizeof buf, MSG_DONTWAIT) == 0) return;
  }
}

TEST(HttpClient, GetSendsIdentityEncodingAndReturnsStatusHeadersBody) {
  FixtureServer server;
  server.route("/v", [](const FixtureRequest&, FixtureConnection& conn) {
    // X-Folded goes on in a continuation line (obsolete line folding).
    conn.respond(200,
                 {{"Content-Type", "application/json; charset=latin-1"},
                  {"X-Extra", "one"},
                  {"X-Folded", "first\r\n \t second "}},
                 "{\"a\":1}");
  });
  HttpRequest req;
  req.url = server.url("/v?x=1");
  req.headers = {{"User-Agent", "TestAgent/2"}, {"X-Mine", "yes"}};
  auto resp = http_open(req);
  EXPECT_EQ(resp->status(), 200);
  EXPECT_EQ(resp->header("content-type").value_or(""), "application/json; charset=latin-1");
  EXPECT_EQ(resp->header("X-EXTRA").value_or(""), "one");
  EXPECT_EQ(resp->header("x-folded").value_or(""), "first second");
  EXPECT_FALSE(resp->header("x-missing").has_value());
  EXPECT_EQ(resp->read_all(), "{\"a\":1}");

  auto seen = server.requests_for("/v");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].request_line, "GET /v?x=1 HTTP/1.1");
  EXPECT_EQ(seen[0].header("accept-encoding"), "identity");
  EXPECT_EQ(seen[0].header("user-agent"), "TestAgent/2");
  EXPECT_EQ(seen[0].header("x-mine"), "yes");
  EXPECT_EQ(seen[0].header("cookie"), "");

  // Without a caller's User-Agent the client's default one is sent.
  fetch(server.url("/v"));
  EXPECT_EQ(server.requests_for("/v").at(1).header("user-agent").rfind("libcurl/", 0), 0u);
}

TEST(HttpClient, ProxiesInTheEnvironmentAreIgnored) {
  FixtureServer target;
  FixtureServer proxy;
  // Both servers offer the same path with different bodies, so the body alone tells which one
  // answered.
  target.serve_bytes("/x", "direct");
  proxy.serve_bytes("/x", "via proxy");
  const char* names[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"};
  // The exemption lists are cleared as well, because a no_proxy entry covering the loopback
  // address would make the test pass even if the client honoured proxies.
  for (const char* n : names) ::setenv(n, proxy.url().c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  std::string body = fetch(target.url("/x"));
  // Cleared before the checks, since the environment belongs to the whole process and later tests
  // share it.
  for (const char* n : names) ::unsetenv(n);
  EXPECT_EQ(body, "direct");
  EXPECT_TRUE(proxy.requests().empty());
}

TEST(HttpClient, FollowsRedirectsKeepingMethodAndHeadersWithoutCookies) {
  FixtureServer server;
  for (int code : {301, 302, 303, 307, 308}) {
    std::string from = "/from" + std::to_string(code);
    // The status code is captured by value because the loop variable is gone when the handler
    // runs. Each redirect also sets a cookie, which gives the client something it must not send
    // on.
    server.route(from, [code, &server](const FixtureRequest&, FixtureConnection& conn) {
      conn.respond(code, {{"Location", server.url("/to")}, {"Set-Cookie", "session=abc"}}, "");
    });
  }
  server.route("/to", [](const FixtureRequest& req, FixtureConnection& conn) {
    // The HEAD answer announces 4 bytes but carries none, so a client that waited for the
    // announced body would hang here.
    conn.respond(200, {{"Content-Length", "4"}}, req.method == "HEAD" ? "" : "done");
  });
  for (int code : {301, 302, 303, 307, 308}) {
    for (std::string method : {"GET", "HEAD"}) {
      SCOPED_TRACE(std::to_string(code) + " " + method);
      // Without this, requests from earlier combinations would still be recorded and the count of
      // one below would fail.
      server.clear_requests();
      HttpRequest req;
      req.url = server.url("/from" + std::to_string(code));
      req.method = method;
      req.headers = {{"User-Agent", "BrelliumCalcLauncher/1.0"}, {"Range", "bytes=0-0"}};
      auto resp = http_open(req);
      EXPECT_EQ(resp->status(), 200);
      EXPECT_EQ(resp->read_all(), method == "GET" ? "done" : "");
      auto seen = server.requests_for("/to");
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].method, method);
      EXPECT_EQ(seen[0].header("user-agent"), "BrelliumCalcLauncher/1.0");
      EXPECT_EQ(seen[0].header("range"), "bytes=0-0");
      EXPECT_EQ(seen[0].header("accept-encoding"), "identity");
      EXPECT_EQ(seen[0].header("cookie"), "");
    }
  }
}

TEST(HttpClient, TenRedirectsInARowPassElevenFail) {
  FixtureServer server;
  // /r?N redirects to /r?N-1 until 0, which answers.
  server.route("/r", [](const FixtureRequest& req, FixtureConnection& conn) {
    // The number after the question mark is the count of redirects still to come. The Location
    // sent back has no scheme or host, so the client must resolve it against the current address.
    int left = std::stoi(req.query);
    if (left == 0) return conn.respond(200, {}, "end");
    conn.respond(302, {{"Location", "/r?" + std::to_string(left - 1)}}, "");
  });
  EXPECT_EQ(fetch(server.url("/r?10")), "end");
  // Queries 10 down to 0 make 11 requests: ten redirects and the final answer.
  EXPECT_EQ(server.requests().size(), 11u);
  server.clear_requests();
  std::string text = failure_text(server.url("/r?11"));
  EXPECT_NE(text.find("redirect"), std::string::npos) << text;
  // Queries 11 down to 1 are requested; the answer to the last is the eleventh redirect, which is
  // not followed, so "/r?0" is never asked for.
  EXPECT_EQ(server.requests().size(), 11u);
}

TEST(HttpClient, ErrorStatusesAreNetworkFailuresNamingTheStatus) {
  FixtureServer server;
  server.route("/500", [](const FixtureRequest&, FixtureConnection& conn) { conn.respond(500, {}, "oops"); });
  server.route("/418", [](const FixtureRequest&, FixtureConnection& conn) {
    conn.write("HTTP/1.1 418 I'm a teapot\r\nContent-Length: 0\r\n\r\n");
  });
  server.route("/304",
               [](const FixtureRequest&, FixtureConnection& conn) { conn.write("HTTP/1.1 304 Not Modified\r\n\r\n"); });
  server.route("/redirect-without-location",
               [](const FixtureRequest&, FixtureConnection& conn) { conn.respond(302, {}, ""); });
  struct Case {
    std::string path;
    std::string text;
  } cases[] = {
      {"/missing", "HTTP Error 404: Not Found"},
      {"/500", "HTTP Error 500: Internal Server Error"},
      {"/418", "HTTP Error 418: I'm a teapot"},
      {"/304", "HTTP Error 304: Not Modified"},
      {"/redirect-without-location", "HTTP Error 302: Found"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure_text(server.url(c.path)), c.text);
    // The status is carried beside the text, so no caller reads it back out of the message.
    try {
      HttpRequest get;
      get.url = server.url(c.path);
      http_open(get)->read_all();
    } catch (const NetworkError& e) {
      EXPECT_EQ(e.http_status(), std::stoi(c.text.substr(11, 3))) << c.path;
    }
    HttpRequest head;
    head.url = server.url(c.path);
    head.method = "HEAD";
    EXPECT_EQ(failure_text(head), c.text) << "HEAD " << c.path;
  }
}

TEST(HttpClient, UnusableAddressesFailBeforeAnyConnection) {
  FixtureServer server;
  std::string port = std::to_string(server.port());
  server.route("/to-ftp", [&](const FixtureRequest&, FixtureConnection& conn) {
    conn.respond(302, {{"Location", "ftp://127.0.0.1:" + port + "/x"}}, "");
  });
  // Covers a missing scheme, a host that could be read as a scheme, a non-numeric port, foreign
  // schemes, an empty address and a raw space. Several entries use the fixture's real port, so a
  // request sent by mistake would show up in its record.
  for (const std::string& url :
       std::vector<std::string>{"127.0.0.1:" + port + "/x", "localhost:" + port + "/x", "//127.0.0.1:" + port + "/x",
                                "http://127.0.0.1:abc/x", "ftp://127.0.0.1:" + port + "/x", "file:///etc/hostname", "",
                                "http://127.0.0.1:" + port + "/a b"}) {
    SCOPED_TRACE(url);
    EXPECT_NE(failure_text(url), "<no failure>");
  }
  EXPECT_TRUE(server.requests().empty());

  // A redirect to another scheme is refused too.
  EXPECT_NE(failure_text(server.url("/to-ftp")), "<no failure>");
  // The one request is the one for "/to-ftp" itself.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpClient, ProtocolViolationsAreNetworkFailures) {
  FixtureServer server;
  server.route("/garbage", [](const FixtureRequest&, FixtureConnection& conn) { conn.write("garbage\r\n\r\n"); });
  server.route("/bad-status", [](const FixtureRequest&, FixtureConnection& conn) {
    conn.write("HTTP/1.1 2x0 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  server.route("/empty", [](const FixtureRequest&, FixtureConnection& conn) { conn.drop(); });
  server.route("/short", [](const FixtureRequest&, FixtureConnection& conn) {
    // Ten of the announced 100 bytes are sent before the connection is dropped.
    conn.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
    conn.drop();
  });
  for (std::string path : {"/garbage", "/bad-status", "/empty"}) {
    EXPECT_NE(failure_text(server.url(path)), "<no failure>") << path;
  }
  // A body shorter than announced: the response opens, the shortfall surfaces from read.
  HttpRequest req;
  req.url = server.url("/short");
  auto resp = http_open(req);
  char buf[100];
  std::size_t got = 0;
  // The loop adds up each successful read before the throw, so the check after it shows that the
  // 10 bytes that did arrive were delivered before the error.
  EXPECT_THROW(
      {
        while (std::size_t n = resp->read(buf, sizeof buf)) got += n;
      },
      NetworkError);
  EXPECT_EQ(got, 10u);
}

TEST(HttpClient, BodyIsStreamedInCallerSizedBlocksAndCloseStopsEarly) {
  FixtureServer server;
  std::atomic<bool> first_read{false};
  server.route("/stream", [&](const FixtureRequest&, FixtureConnection& conn) {
    conn.write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello");
    // The rest only comes once the client has read the first part: http_open must not wait for it.
    for (int i = 0; i < 500 && !first_read; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    conn.write("world");
  });
  // Held by shared_ptr and copied into the handler, so the counter lives as long as either side
  // still uses it.
  auto endless_sent = std::make_shared<std::atomic<long long>>(0);
  server.route("/endless", [endless_sent](const FixtureRequest&, FixtureConnection& conn) {
    conn.write("HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n");
    std::string block(65536, 'x');
    // 16384 blocks of 65536 bytes make exactly the announced 1073741824. A failed write, as after
    // the client closes, ends the loop early.
    for (int i = 0; i < 16384 && conn.write(block); ++i) *endless_sent += block.size();
  });

  HttpRequest req;
  req.url = server.url("/stream");
  auto resp = http_open(req);
  char buf[3];
  std::string got;
  // With a 3-byte buffer the reads give "hel" and then "lo": the second must return the 2 bytes at
  // hand instead of waiting to fill the buffer, since the server holds back the rest until
  // first_read is set.
  got.append(buf, resp->read(buf, 3));
  got.append(buf, resp->read(buf, 3));
  EXPECT_EQ(got, "hello");
  first_read = true;
  while (std::size_t n = resp->read(buf, sizeof buf)) got.append(buf, n);
  EXPECT_EQ(got, "helloworld");

  req.url = server.url("/endless");
  auto big = http_open(req);
  std::vector<char> block(100000);
  std::size_t total = 0;
  while (total < 5 * 1000 * 1000) total += big->read(block.data(), block.size());
  big->close();
  big.reset();
  // Gives a server that could still write time to do so. The 64 MiB bound leaves ample room for
  // socket buffers above the 5 MB actually read.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The server got far less than the gigabyte it announced: nothing read the rest.
  EXPECT_LT(*endless_sent, 64LL * 1024 * 1024);
}

TEST(HttpClient, ReadThatBringsNoByteWithinTheTimeoutFails) {
  FixtureServer server;
  server.route("/silent", [](const FixtureRequest&, FixtureConnection& conn) { wait_for_peer_close(conn); });
  server.route("/stall", [](const FixtureRequest&, FixtureConnection& conn) {
    conn.write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n12345");
    wait_for_peer_close(conn);
  });
  server.route("/slow", [](const FixtureRequest&, FixtureConnection& conn) {
    // A byte every 400 ms: slow but never silent for a whole second.
    conn.write("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
    // Five bytes at 400 ms take about 2 seconds in total, twice the 1-second timeout, so the read
    // succeeds only if the limit restarts with each arriving byte.
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      conn.write("z");
    }
  });

  // Spans the two timeouts below, about 1 second each, hence the 4-second bound.
  auto start = Clock::now();
  HttpRequest req;
  req.url = server.url("/silent");
  req.timeout_seconds = 1;
  EXPECT_EQ(failure_text(req), "timed out");

  req.url = server.url("/stall");
  auto resp = http_open(req);
  char buf[64];
  // The 5 bytes already sent are returned first; the next read gets nothing and must time out.
  EXPECT_EQ(resp->read(buf, sizeof buf), 5u);
  EXPECT_THROW(resp->read(buf, sizeof buf), NetworkError);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(4));

  req.url = server.url("/slow");
  EXPECT_EQ(http_open(req)->read_all(), "zzzzz");
}

TEST(HttpClient, TwelveThreadsAtOnce) {
  FixtureServer server;
  std::string body;
  // The alphabet repeats every 26 bytes and each thread starts 1000 bytes further on, a shift of
  // 12 letters. The 12 ranges therefore begin with different letters, and answers mixed up between
  // threads would not match.
  for (int i = 0; i < 300000; ++i) body += static_cast<char>('a' + i % 26);
  server.serve_bytes("/file", body);
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 12; ++t) {
    // t is captured by value because the loop changes it while threads run; the references stay
    // valid because the threads are joined before the locals go away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i) {
        HttpRequest req;
        req.url = server.url("/file");
        // Both ends of a byte range are inclusive, so this asks for exactly 100000 bytes; the last
        // thread ends at 110999, well inside the 300000-byte body.
        req.headers = {{"Range", "bytes=" + std::to_string(t * 1000) + "-" + std::to_string(t * 1000 + 99999)}};
        try {
          auto resp = http_open(req);
          if (resp->status() == 206 && resp->read_all() == body.substr(t * 1000, 100000)) ++good;
        } catch (...) {
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good, 36);
}

TEST(HttpsClient, CertificateOfAnUntrustedAuthorityIsRefused) {
  testing::TlsServer server("secret");
  HttpRequest req;
  req.url = server.url("/v");
  std::string text = failure_text(req);
  EXPECT_NE(text, "<no failure>");
  EXPECT_NE(text.find("certificate"), std::string::npos) << text;
  // Shows that the server was reached, so the failure came from the TLS handshake and not from
  // connecting.
  EXPECT_GE(server.connections(), 1);
  EXPECT_EQ(server.requests(), 0);  // nothing was sent over the unverified connection
}

// Runs only inside the private mount namespace set up by the next test, where the system's
// trusted bundle is the test authority: the good chain is accepted, a wrong host name is not.
TEST(HttpsClient, ChildWithTrustedTestAuthority) {
  std::string good = platform::getenv_utf8("BRELLIUM_TLS_GOOD_URL");
  std::string wrong_name = platform::getenv_utf8("BRELLIUM_TLS_WRONG_NAME_URL");
  if (good.empty()) GTEST_SKIP() << "started by HttpsClient.AcceptedWhenTheAuthorityIsTrusted";
  std::string body = fetch(good);
  // The parent test searches the captured output for this exact form.
  std::printf("BODY[%s]\n", body.c_str());
  EXPECT_EQ(body, "trusted body");
  std::string text = failure_text(wrong_name);
  std::printf("WRONG NAME[%s]\n", text.c_str());
  EXPECT_NE(text, "<no failure>");
}

TEST(HttpsClient, AcceptedWhenTheAuthorityIsTrusted) {
  // Root alone may not be enough, for example in a container, so creating a mount namespace is
  // tried with a harmless command first.
  if (::geteuid() != 0 || std::system("unshare -m true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "needs root and mount namespaces to trust a test authority";
  const char* bundle = "/etc/ssl/certs/ca-certificates.crt";
  if (::access(bundle, R_OK) != 0) GTEST_SKIP() << "no system bundle at " << bundle;
  testing::TlsServer server("trusted body");
  testing::TlsServer wrong("wrong", "DNS:other.invalid");
  testing::TempDir dir;
  // Both servers' authorities, so only the host name check can refuse the second.
  testing::write_file(dir.path() / "ca.pem", server.ca_pem() + wrong.ca_pem());
  // The variables are inherited through unshare and sh by the test binary. The bind mount covers
  // the bundle only inside the new namespace, so the rest of the system keeps its own, and &&
  // keeps the tests from running if the mount fails.
  std::string command = "BRELLIUM_TLS_GOOD_URL='" + server.url("/v") + "' BRELLIUM_TLS_WRONG_NAME_URL='" +
                        wrong.url("/v") + "' unshare -m sh -c 'mount --bind " + (dir.path() / "ca.pem").string() + " " +
                        bundle + " && exec " + platform::executable_path().string() +
                        " --gtest_filter=HttpsClient.ChildWithTrustedTestAuthority' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
  // Called after the output has been read to its end, because a child blocked on a full pipe would
  // never exit.
  int status = ::pclose(pipe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  EXPECT_NE(output.find("BODY[trusted body]"), std::string::npos) << output;
  // The exit status is also 0 when the child test is skipped or the filter matches nothing, so the
  // count of one passed test is checked separately.
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
  // Both servers run in this process, so their counters record the child's traffic; the mismatched
  // one must have been refused before a request was sent.
  EXPECT_EQ(server.requests(), 1);
  EXPECT_EQ(wrong.requests(), 0);
}

}  // namespace
}  // namespace brellium
