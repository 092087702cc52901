/*
 * Tests how package requests are built, how header values and addresses are parsed, and what the
 * probe concludes from a server's answers. The pure functions are checked with tables of inputs.
 * ProbeTest runs the real probe against a fixture server, then compares the returned total and
 * range flag, the requests the server recorded and the text in the log. Tests that reuse one path
 * across cases clear the recorded requests first, so that counts and positions belong to the
 * current case.
 */
#include "launcher/download/package_request.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>

#include "launcher/download/download_test_support.h"
#include "tests/support/fixture_server.h"

namespace brellium {
namespace {

using testing::DownloadTest;
using testing::FixtureConnection;
using testing::FixtureRequest;
using testing::FixtureServer;
using testing::ServeOptions;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The header lists are compared whole, order included, so a stray Range header on a request
// without a range fails as surely as a missing one. Both ends of a range are inclusive:
// 524288-1048575 is exactly 524288 bytes.
TEST(RequestFor, CarriesUserAgentAndInclusiveRange) {
  struct Case {
    std::optional<ByteRange> range;
    std::string method;
    Headers headers;
  };
  const Case cases[] = {
      {std::nullopt, "GET", {{"User-Agent", "BrelliumCalcLauncher/1.0"}}},
      {ByteRange{0, 0}, "GET", {{"User-Agent", "BrelliumCalcLauncher/1.0"}, {"Range", "bytes=0-0"}}},
      {ByteRange{524288, 1048575},
       "GET",
       {{"User-Agent", "BrelliumCalcLauncher/1.0"}, {"Range", "bytes=524288-1048575"}}},
      {std::nullopt, "HEAD", {{"User-Agent", "BrelliumCalcLauncher/1.0"}}},
  };
  for (const auto& c : cases) {
    HttpRequest r = _request_for("http://h/p.zip", c.range, c.method);
    EXPECT_EQ(r.url, "http://h/p.zip");
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.headers, c.headers);
  }
  // Leaving out both optional arguments must give a plain GET, which is what the range probe
  // relies on for its method.
  EXPECT_EQ(_request_for("http://h/p.zip").method, "GET");
}

TEST(ParseContentRange, TakesDigitsAfterLastSlashOnly) {
  // Some literals are split because a hex escape takes in every hex digit that follows: "\x1F77"
  // in one piece would be a single escape, not a separator and two digits. A byte that is not
  // white space, such as \x80, stays in the value and makes it 0. The very long number is refused
  // by its length, over 19 digits, before any arithmetic could overflow.
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"bytes 0-0/1234", 1234},
      {"bytes */4194305", 4194305},
      {"bytes 0-0/ 77 ", 77},
      {"bytes 0-0/\x1F"
       "77\xA0\x85",
       77},  // Latin-1 white space of a header value
      {"bytes 0-0/\x80"
       "77",
       0},
      {"a/b/99", 99},
      {"bytes 0-0/*", 0},
      {"1234", 0},
      {"", 0},
      {"bytes 0-0/", 0},
      {"bytes 0-0/-5", 0},
      {"bytes 0-0/12a", 0},
      {"bytes 0-0/+12", 0},
      {"bytes 0-0/99999999999999999999999", 0},  // too large to count: unknown
  };
  for (const auto& [value, total] : cases) EXPECT_EQ(_parse_content_range(value), total) << value;
}

// A leading space is not trimmed away, and a single slash after the colon is not enough. The
// scheme must stand at the very start of the text.
TEST(IsHttpAddress, AcceptsOnlyHttpSchemesInAnyCase) {
  EXPECT_TRUE(is_http_address("http://h/x"));
  EXPECT_TRUE(is_http_address("HTTPS://h/x"));
  EXPECT_FALSE(is_http_address("-K/etc/passwd"));
  EXPECT_FALSE(is_http_address("--output=/tmp/x"));
  EXPECT_FALSE(is_http_address("ftp://h/x"));
  EXPECT_FALSE(is_http_address(" http://h/x"));
  EXPECT_FALSE(is_http_address("http:/h"));
}

class ProbeTest : public DownloadTest {
 protected:
  FixtureServer server;
  const std::string body = std::string(5000, 'x');
};

// HEAD with a length and byte ranges is confirmed by the range probe: the totals must agree.
TEST_F(ProbeTest, HeadWithLengthAndByteRangesIsConfirmedByTheRangeProbe) {
  // Accept-Ranges is lowercased and searched for "bytes" anywhere, which is why "none, Bytes"
  // counts as support.
  for (std::string accept : {"bytes", "BYTES", "none, Bytes"}) {
    server.clear_requests();
    ServeOptions o;
    o.accept_ranges = accept;
    server.serve_bytes("/p.zip", body, o);
    EXPECT_EQ(_probe_parallel_download(server.url("/p.zip"), context()), (ProbeResult{5000, true})) << accept;
    auto reqs = server.requests_for("/p.zip");
    // An ASSERT, because the lines below index into the list and would read past its end if a
    // probe were missing.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method, "HEAD");
    EXPECT_EQ(reqs[0].header("user-agent"), "BrelliumCalcLauncher/1.0");
    EXPECT_EQ(reqs[1].header("range"), "bytes=0-0");
  }
  // A HEAD that lies about the length (2×10^13 bytes) is not trusted with ranges.
  struct Lie {
    const char* range_answer;
    ProbeResult expected;
    const char* logged;
  } lies[] = {
      {"HTTP/1.1 206 Partial\r\nContent-Range: bytes 0-0/5000\r\nContent-Length: 1\r\n\r\nx",
       {5000, false},
       "Download probes disagree: HEAD announced 20000000000000 bytes, the range probe 5000 bytes"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx",
       {0, false},
       "Download probes disagree: HEAD announced 20000000000000 bytes, the range probe HTTP 200"},
  };
  // HEAD gives the same false length both times and only the range answer changes. The total
  // returned is the one from the range probe, never HEAD's: 5000 from the Content-Range, or 0 when
  // a 200 carries none.
  for (const auto& lie : lies) {
    server.route("/lie.zip", [&](const FixtureRequest& req, FixtureConnection& conn) {
      if (req.method == "HEAD") {
        conn.write("HTTP/1.1 200 OK\r\nContent-Length: 20000000000000\r\nAccept-Ranges: bytes\r\n\r\n");
        return;
      }
      conn.write(lie.range_answer);
    });
    EXPECT_EQ(_probe_parallel_download(server.url("/lie.zip"), context()), lie.expected) << lie.logged;
    EXPECT_NE(log_text().find(lie.logged), std::string::npos) << log_text();
  }
}

// In each case HEAD yields no usable total: no byte ranges announced, a length of 0, or a 405 that
// is thrown and caught. The answer then rests on the range probe, where a 206 with a total gives
// (5000, true) and a 200 without Content-Range gives (0, false).
TEST_F(ProbeTest, RangeProbeDecidesWhenHeadDoesNot) {
  struct Case {
    const char* name;
    ServeOptions options;
    ProbeResult expected;
  };
  ServeOptions no_header, none, head_405, ignores_ranges, no_length;
  no_header.accept_ranges = "";
  none.accept_ranges = "none";
  head_405.head_status = 405;
  ignores_ranges.accept_ranges = "";
  ignores_ranges.honour_ranges = false;
  no_length.send_content_length = false;  // HEAD says Content-Length: 0
  const Case cases[] = {
      {"no Accept-Ranges", no_header, {5000, true}},      {"Accept-Ranges none", none, {5000, true}},
      {"HEAD rejected with 405", head_405, {5000, true}}, {"200 with the whole body", ignores_ranges, {0, false}},
      {"HEAD without length", no_length, {5000, true}},
  };
  for (const auto& c : cases) {
    server.clear_requests();
    server.serve_bytes("/p.zip", body, c.options);
    EXPECT_EQ(_probe_parallel_download(server.url("/p.zip"), context()), c.expected) << c.name;
    auto reqs = server.requests_for("/p.zip");
    ASSERT_EQ(reqs.size(), 2u) << c.name;
    EXPECT_EQ(reqs[1].method, "GET");
    EXPECT_EQ(reqs[1].header("range"), "bytes=0-0");
    EXPECT_EQ(reqs[1].header("user-agent"), "BrelliumCalcLauncher/1.0");
  }
  EXPECT_NE(log_text().find("Download HEAD probe skipped: HTTP Error 405"), std::string::npos) << log_text();
}

// A range probe answered by a 200 with a huge body and a Content-Range: the total is taken from
// the header, ranges are not usable, and the body is never read (the server stalls after the
// head, so reading it would hang until the read timeout).
TEST_F(ProbeTest, RangeProbeNeverReadsTheBody) {
  struct Case {
    int status;
    std::string content_range;
    ProbeResult expected;
  };
  const Case cases[] = {
      {200, "bytes 0-0/5000", {5000, false}},
      {206, "bytes 0-0/*", {0, false}},
      {206, "bytes 0-0/5000", {5000, true}},
  };
  for (const auto& c : cases) {
    // The handler copies its case, so it does not depend on the loop variable while it waits for
    // the client to leave.
    server.route("/p.zip", [c](const FixtureRequest& req, FixtureConnection& conn) {
      // Refusing HEAD leaves no earlier total to compare with, so the expected results come from
      // the range answer alone.
      if (req.method == "HEAD") return conn.respond(405, {}, "");
      // The head promises 1 GiB but 1000 bytes follow, so a client that tried to read the whole
      // body would be left waiting.
      conn.write("HTTP/1.1 " + std::to_string(c.status) + " X\r\nContent-Length: 1073741824\r\n" +
                 "Content-Range: " + c.content_range + "\r\n\r\n" + std::string(1000, 'x'));
      // The wait ends when the client closes. Its 5-second bound is longer than the 3 seconds
      // allowed below, so the server cannot end a hang early enough to hide it.
      pollfd p{conn.fd(), POLLIN, 0};
      ::poll(&p, 1, 5000);  // until the client goes away (bounded)
    });
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(_probe_parallel_download(server.url("/p.zip"), context()), c.expected) << c.content_range;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  }
}

TEST_F(ProbeTest, NeverFailsAndLogsBothSkippedProbes) {
  // Three ways to fail: an error status, an address refused for its form, and a port where no
  // server is expected to answer. A failed HEAD does not stop the range probe, so the 404 is
  // logged once for each of them.
  for (std::string url :
       {server.url("/missing.zip"), std::string("-K/etc/passwd"), std::string("http://127.0.0.1:1/x")}) {
    EXPECT_EQ(_probe_parallel_download(url, context()), (ProbeResult{0, false})) << url;
  }
  std::string log = log_text();
  EXPECT_NE(log.find("] Download HEAD probe skipped: HTTP Error 404"), std::string::npos) << log;
  EXPECT_NE(log.find("] Download range probe skipped: HTTP Error 404"), std::string::npos) << log;
  EXPECT_NE(log.find("] Download range probe skipped: unusable address -K/etc/passwd"), std::string::npos) << log;
}

TEST_F(ProbeTest, FollowsRedirectsWithItsHeaders) {
  server.serve_bytes("/real.zip", body);
  server.route("/moved.zip", [&](const FixtureRequest&, FixtureConnection& conn) {
    conn.respond(302, {{"Location", server.url("/real.zip")}}, "");
  });
  // The result also covers the Range header: if it were lost at the redirect, the second request
  // would not be answered with a 206 and ranges would be reported as unusable.
  EXPECT_EQ(_probe_parallel_download(server.url("/moved.zip"), context()), (ProbeResult{5000, true}));
  auto reqs = server.requests_for("/real.zip");
  ASSERT_EQ(reqs.size(), 2u);
  // The redirected request must stay a HEAD. Turning it into a GET would ask for the package body.
  EXPECT_EQ(reqs[0].method, "HEAD");
  EXPECT_EQ(reqs[0].header("user-agent"), "BrelliumCalcLauncher/1.0");
}

}  // namespace
}  // namespace brellium
