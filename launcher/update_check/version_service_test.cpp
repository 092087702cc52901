/*
 * Exercises the launcher's version check against a local HTTP server and tables of records. The
 * request tests register routes on a FixtureServer, fetch with the record from local_for and then
 * compare the returned JSON, the recorded request line or the exact error text. The decision and
 * address tests need no server: they hand records straight to the function and compare its result.
 * Each server belongs to one test, so no recorded request carries over to another.
 */
#include "launcher/update_check/version_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "launcher/base/env.h"
#include "launcher/base/errors.h"
#include "tests/support/fixture_server.h"

namespace brellium {
namespace {

using testing::FixtureConnection;
using testing::FixtureRequest;
using testing::FixtureServer;

// Members of extra replace whole top-level members without merging: {"version", ""} overwrites
// "1.0.68", and an extra "auth" would drop server_url.
Record local_for(const std::string& server_url, Record extra = Record::object()) {
  Record local = {{"version", "1.0.68"}, {"auth", {{"server_url", server_url}}}};
  for (auto& [k, v] : extra.items()) local[k] = v;
  return local;
}

TEST(VersionRequest, ExactRequestLineAndNoHeadersOfItsOwn) {
  FixtureServer server;
  server.serve_json("/x/api/app/version", "{\"version\": \"1.0.70\"}");
  // The slashes at the end of /x/// are cut before the endpoint path is added, so the request
  // reaches the route above. With no channel in the record, stable is sent.
  Record remote = fetch_latest_version(local_for(server.url("/x///")), Env::standard());
  EXPECT_EQ(member_text(remote, "version"), "1.0.70");

  // An empty version is sent as 0.0.0. In the channel the space turns into + and each of the six
  // UTF-8 bytes into a percent code.
  Record local = local_for(server.url("/x"), {{"version", ""}, {"channel", "beta \xE6\xB5\x8B\xE8\xAF\x95"}});
  fetch_latest_version(local, Env::standard());
  auto seen = server.requests_for("/x/api/app/version");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].request_line, "GET /x/api/app/version?current_version=1.0.68&channel=stable HTTP/1.1");
  EXPECT_EQ(seen[1].request_line,
            "GET /x/api/app/version?current_version=0.0.0&channel=beta+%E6%B5%8B%E8%AF%95 HTTP/1.1");
  EXPECT_EQ(seen[0].header("user-agent").rfind("libcurl/", 0), 0u);
  EXPECT_EQ(seen[0].header("range"), "");
  EXPECT_EQ(version_request_url(local_for("https://host/x///")),
            "https://host/x/api/app/version?current_version=1.0.68&channel=stable");
  // An integer version beyond 64 bits is sent as its digits.
  Record big = parse_json_text(
      R"({"version": 123456789012345678901234567890, "channel": 7, "auth": {"server_url": "https://host"}})", true);
  EXPECT_EQ(version_request_url(big),
            "https://host/api/app/version?current_version=123456789012345678901234567890&channel=7");
}

TEST(VersionRequest, ResponseFailures) {
  FixtureServer server;
  // The handler captures body and type by value, because it runs when a request arrives, after
  // answer has returned and its parameters are gone.
  auto answer = [&](const std::string& path, std::string body, std::string type = "application/json") {
    server.route(path, [body, type](const FixtureRequest&, FixtureConnection& conn) {
      conn.respond(200, {{"Content-Type", type}}, body);
    });
  };
  answer("/bom/api/app/version", "\xEF\xBB\xBF{\"version\": \"1\"}");
  // E9 is a letter in ISO-8859-1, but alone before the quote it is not valid UTF-8, so the text is
  // refused despite the declared character set.
  answer("/latin/api/app/version", "{\"version\": \"caf\xE9\"}", "application/json; charset=iso-8859-1");
  answer("/broken/api/app/version", "{\"version\": ");
  // A list and a string are valid JSON, so these two are refused for not being an object, with a
  // fixed text instead of a JsonError.
  answer("/array/api/app/version", "[{\"version\": \"1\"}]");
  answer("/string/api/app/version", "\"1.0.70\"");
  answer("/utf8/api/app/version", "{\"version\": \"\xE7\x89\x88\"}", "application/json; charset=iso-8859-1");

  EXPECT_THROW(fetch_latest_version(local_for(server.url("/bom")), Env::standard()), JsonError);
  EXPECT_THROW(fetch_latest_version(local_for(server.url("/latin")), Env::standard()), JsonError);
  EXPECT_THROW(fetch_latest_version(local_for(server.url("/broken")), Env::standard()), JsonError);
  for (std::string path : {"/array", "/string"}) {
    try {
      fetch_latest_version(local_for(server.url(path)), Env::standard());
      ADD_FAILURE() << path;
    } catch (const LauncherError& e) {
      EXPECT_STREQ(e.what(), "version response is invalid");
    }
  }
  // The declared character set is ignored: the body is UTF-8.
  EXPECT_EQ(member_text(fetch_latest_version(local_for(server.url("/utf8")), Env::standard()), "version"),
            "\xE7\x89\x88");
  EXPECT_THROW(fetch_latest_version(local_for(server.url("/missing")), Env::standard()), NetworkError);

  // Each record ends up without a server address: auth missing, auth not an object, an empty
  // address, slashes alone (empty once they are cut) and null. They must all give the same
  // message, not a type error from the JSON library.
  for (Record local : {Record::object(), Record{{"auth", "x"}}, local_for(""), local_for("///"),
                       Record{{"auth", {{"server_url", nullptr}}}}}) {
    try {
      fetch_latest_version(local, Env::standard());
      ADD_FAILURE() << local.dump();
    } catch (const LauncherError& e) {
      EXPECT_STREQ(e.what(), "auth.server_url is empty");
    }
  }
  EXPECT_TRUE(server.requests_for("/").empty());
}

// A version response dripped a byte at a time never reaches the per-read timeout; the whole
// request's limit ends it.
TEST(VersionRequest, ADrippedResponseEndsAtTheTotalLimit) {
  FixtureServer server;
  // Promises 1000 bytes but sends { and then up to 100 spaces, one every 100 ms. That would last
  // about 10 seconds, well past the 2-second limit; a failed write ends it early.
  server.route("/api/app/version", [](const FixtureRequest&, FixtureConnection& conn) {
    if (!conn.write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n{")) return;
    for (int i = 0; i < 100 && conn.write(" "); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  });
  const auto started = std::chrono::steady_clock::now();
  try {
    fetch_latest_version(local_for(server.url()), Env::standard(), std::chrono::seconds(2));
    FAIL() << "no failure";
  } catch (const NetworkError& e) {
    EXPECT_STREQ(e.what(), "version request timed out after 2 seconds");
  }
  const auto took = std::chrono::steady_clock::now() - started;
  // At least 2 seconds shows that the request was not given up too soon; under 5 shows that the
  // client did not sit through the 10 seconds of dripping.
  EXPECT_GE(took, std::chrono::seconds(2));
  EXPECT_LT(took, std::chrono::seconds(5));
}

// An update needs a non-blank download_url and either an offer above the local version or a local
// version below the minimum. Pieces compare as numbers, so 1.0.9 is older than 1.0.68. Only the
// JSON value false turns updates off: 0, null and the text "false" leave them on.
TEST(UpdateDecision, Table) {
  struct Case {
    const char* name;
    // A missing version counts as 0.0.0: an empty local record updates to 0.0.1, while a remote
    // without a version is not newer than 0.0.0.
    Record local;
    // The minimum is read from minimum_supported_version, then min_supported_version, then
    // min_supported, and the first that is neither empty nor null counts. In "first minimum wins",
    // 1.0.5 is not below 1.0.4, so the later 1.0.6 has no effect and the equal offer gives no
    // update.
    Record remote;
    bool update;
  } cases[] = {
      {"newer offered", {{"version", "1.0.68"}}, {{"version", "1.0.69"}, {"download_url", "u"}}, true},
      {"same offered", {{"version", "1.0.68"}}, {{"version", "1.0.68"}, {"download_url", "u"}}, false},
      {"older offered", {{"version", "1.0.68"}}, {{"version", "1.0.9"}, {"download_url", "u"}}, false},
      {"no local version", Record::object(), {{"version", "0.0.1"}, {"download_url", "u"}}, true},
      {"no offered version", {{"version", "0.0.0"}}, {{"download_url", "u"}}, false},
      {"below minimum, same offered",
       {{"version", "1.0.5"}},
       {{"version", "1.0.5"}, {"minimum_supported_version", "1.0.6"}, {"download_url", "u"}},
       true},
      {"below second minimum name",
       {{"version", "1.0.5"}},
       {{"version", "1.0.5"},
        {"minimum_supported_version", ""},
        {"min_supported_version", "1.0.6"},
        {"download_url", "u"}},
       true},
      {"below third minimum name",
       {{"version", "1.0.5"}},
       {{"version", "1.0.5"}, {"min_supported_version", nullptr}, {"min_supported", "1.0.6"}, {"download_url", "u"}},
       true},
      {"first minimum wins",
       {{"version", "1.0.5"}},
       {{"version", "1.0.5"},
        {"minimum_supported_version", "1.0.4"},
        {"min_supported", "1.0.6"},
        {"download_url", "u"}},
       false},
      {"blank download address", {{"version", "1.0.5"}}, {{"version", "2.0"}, {"download_url", " \t\n"}}, false},
      {"ideographic-space address",
       {{"version", "1.0.5"}},
       {{"version", "2.0"}, {"download_url", "\u3000\u00A0"}},
       false},
      {"below minimum without address",
       {{"version", "1.0.5"}},
       {{"version", "2.0"}, {"minimum_supported_version", "1.0.6"}},
       false},
      {"updates off",
       {{"version", "1.0.5"}, {"update", {{"enabled", false}}}},
       {{"version", "2.0"}, {"minimum_supported_version", "1.0.6"}, {"download_url", "u"}},
       false},
      {"enabled 0 stays on",
       {{"version", "1.0.5"}, {"update", {{"enabled", 0}}}},
       {{"version", "2.0"}, {"download_url", "u"}},
       true},
      {"enabled \"false\" stays on",
       {{"version", "1.0.5"}, {"update", {{"enabled", "false"}}}},
       {{"version", "2.0"}, {"download_url", "u"}},
       true},
      {"enabled null stays on",
       {{"version", "1.0.5"}, {"update", {{"enabled", nullptr}}}},
       {{"version", "2.0"}, {"download_url", "u"}},
       true},
      {"update not an object",
       {{"version", "1.0.5"}, {"update", false}},
       {{"version", "2.0"}, {"download_url", "u"}},
       true},
      {"remote not an object", {{"version", "1.0.5"}}, Record::array(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(should_update(c.local, c.remote), c.update) << c.name;
}

// A signed minimum must be plain version text and at most the offered version; the unsigned
// decision above still follows the minimum whatever it is.
TEST(UpdateDecision, ASignedMinimumMustFitTheOffer) {
  // The second member is the exact refusal, or nullptr when the record must pass. A minimum equal
  // to the offer passes, and 1.0.7 is below 1.0.72 because 7 is less than 72. A missing version
  // reads as 0.0.0, so a minimum of 1.0.1 is too high. Unlike in version ordering, digits of
  // another script are refused.
  const std::pair<Record, const char*> cases[] = {
      {{{"version", "1.0.72"}}, nullptr},
      {{{"version", "1.0.72"}, {"minimum_supported_version", "1.0.71"}}, nullptr},
      {{{"version", "1.0.72"}, {"minimum_supported_version", "1.0.72"}}, nullptr},
      {{{"version", "1.0.72"}, {"minimum_supported_version", "1.0.7"}}, nullptr},
      {{{"version", "1.0.70"}, {"minimum_supported_version", "1.0.99"}},
       "version response minimum_supported_version 1.0.99 is above the offered version 1.0.70"},
      {{{"version", "1.0.71"}, {"min_supported", "1.0.72"}},
       "version response min_supported 1.0.72 is above the offered version 1.0.71"},
      {{{"minimum_supported_version", "1.0.1"}},
       "version response minimum_supported_version 1.0.1 is above the offered version 0.0.0"},
      {{{"version", "1.0.72"}, {"min_supported_version", "1.0.71-hotfix9"}},
       "version response min_supported_version is not a version: 1.0.71-hotfix9"},
      {{{"version", "1.0.72"}, {"minimum_supported_version", "1..0"}},
       "version response minimum_supported_version is not a version: 1..0"},
      {{{"version", "1.0.72"}, {"minimum_supported_version", "v1.0"}},
       "version response minimum_supported_version is not a version: v1.0"},
      {{{"version", "1.0.72"}, {"minimum_supported_version", "1.0."}},
       "version response minimum_supported_version is not a version: 1.0."},
      {{{"version", "1.0.72"}, {"minimum_supported_version", 1}},
       nullptr},  // the text of the number 1 is the version "1"
      {{{"version", "1.0.72"}, {"minimum_supported_version", "\u0661.0"}},
       "version response minimum_supported_version is not a version: \u0661.0"},
  };
  for (const auto& [remote, failure] : cases) {
    SCOPED_TRACE(remote.dump());
    try {
      require_consistent_minimum(remote);
      // Reached only when nothing was thrown, so a case that expects a message fails here.
      EXPECT_EQ(failure, nullptr);
    } catch (const LauncherError& e) {
      ASSERT_NE(failure, nullptr) << e.what();
      EXPECT_STREQ(e.what(), failure);
    }
  }
}

// The server address counts as a folder and slashes in front of the download path are dropped, so
// /files/c.zip stays under /app. Steps of .. stop at the root. A query in the server address
// changes this: with ?k=1 the last segment, app, is replaced and the path becomes /c.zip.
TEST(DownloadAddresses, ResolvedAgainstTheServer) {
  struct Case {
    // A download that is a full http or https address replaces the server's. Blanks around it,
    // U+3000 included, are trimmed first, and a scheme in capitals comes out in lower case.
    std::string server, download, expected;
  } cases[] = {
      {"https://host/app", "files/c.zip", "https://host/app/files/c.zip"},
      {"https://host/app/", "/files/c.zip", "https://host/app/files/c.zip"},
      {"https://host/app///", "///files/c.zip", "https://host/app/files/c.zip"},
      {"https://host/a/b", "../c.zip", "https://host/a/c.zip"},
      {"https://host/a/b", "../../../c.zip", "https://host/c.zip"},
      {"https://host/a", "./x/./y/../c.zip?v=1#top", "https://host/a/x/c.zip?v=1#top"},
      {"https://host/app", "HTTPS://other/c.zip", "https://other/c.zip"},
      {"https://host/app", "  http://cdn/c.zip \n", "http://cdn/c.zip"},
      {"https://host/app", "\u3000http://cdn/c.zip\u3000", "http://cdn/c.zip"},  // typed with an input method
      {"https://host/app", "/files/c.zip\u3000", "https://host/app/files/c.zip"},
      {"https://host/app", "https://cdn/c.zip", "https://cdn/c.zip"},
      {"https://host", "c.zip", "https://host/c.zip"},
      {"https://host/app?k=1", "c.zip", "https://host/c.zip"},
      {"https://host/app", "?only=query", "https://host/app/?only=query"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_download_url(local_for(c.server), {{"download_url", c.download}}), c.expected)
        << c.server << " + " << c.download;
  }
  for (Record remote : {Record::object(), Record{{"download_url", "  "}}, Record{{"download_url", "\u3000"}},
                        Record{{"download_url", nullptr}}}) {
    try {
      resolve_download_url(local_for("https://host"), remote);
      ADD_FAILURE();
    } catch (const LauncherError& e) {
      EXPECT_STREQ(e.what(), "download_url is empty");
    }
    EXPECT_THROW(resolve_download_urls(local_for("https://host"), remote), LauncherError);
  }
}

TEST(DownloadAddresses, MirrorsFollowDistinctAndUnchanged) {
  // The first mirror equals the resolved main address and is dropped, m1 is trimmed and kept once,
  // and null, empty and blank entries are skipped. files/rel.zip stays relative, as mirrors are
  // not resolved against the server. Of eight entries, two follow the main address.
  Record remote = {{"download_url", "/files/c.zip"},
                   {"download_mirrors",
                    {"https://host/app/files/c.zip", " https://m1/c.zip\u3000", nullptr, "", "files/rel.zip",
                     "https://m1/c.zip", "  ", "\u2003\u3000"}}};
  EXPECT_EQ(resolve_download_urls(local_for("https://host/app"), remote),
            (std::vector<std::string>{"https://host/app/files/c.zip", "https://m1/c.zip", "files/rel.zip"}));
  // Mirrors given as a string instead of a list are ignored, and the main address alone is
  // returned.
  remote["download_mirrors"] = "https://m1/c.zip";
  EXPECT_EQ(resolve_download_urls(local_for("https://host/app"), remote),
            (std::vector<std::string>{"https://host/app/files/c.zip"}));
}

// A 16 MiB list of mirrors (about 580,000 addresses, half of them repeats) is de-duplicated in
// linear time.
TEST(DownloadAddresses, LongMirrorListsAreDeduplicatedQuickly) {
  Record mirrors = Record::array();
  for (int i = 0; i < 580000; ++i) mirrors.push_back("https://m" + std::to_string(i % 290000) + "/c.zip");
  Record remote = {{"download_url", "/files/c.zip"}, {"download_mirrors", std::move(mirrors)}};
  const auto started = std::chrono::steady_clock::now();
  auto urls = resolve_download_urls(local_for("https://host/app"), remote);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // i % 290000 runs through the same addresses twice, so one main address and 290,000 distinct
  // mirrors remain. The first mirror comes right after the main address.
  EXPECT_EQ(urls.size(), 290001u);
  EXPECT_EQ(urls[1], "https://m0/c.zip");
  std::printf("[bounds] 580,000 mirrors resolved in %.2f s\n", seconds);
  EXPECT_LT(seconds, 30.0);  // quadratic, this took minutes; linear, well under a second on a quiet machine
}

}  // namespace
}  // namespace brellium
