// The whole version check of a client that trusts a key, against a fixture server: one time limit
// for the response and its signature, a torn pair fetched again, a floor per channel, and signing
// times beyond the client's clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "launcher/base/env.h"
#include "launcher/base/errors.h"
#include "launcher/signing/accepted_signature_time.h"
#include "launcher/signing/signed_response.h"
#include "launcher/signing/signing_crypto.h"
#include "launcher/signing/verified_version.h"
#include "tests/support/fixture_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_env.h"

namespace brellium {
namespace {

// The whole check against a fixture server: a client at 1.0.68 holding `pair`'s key.
// The check's surroundings: the client's clock at 1000, pauses recorded instead of slept.
testing::TestEnv check_env() {
  testing::TestEnv env;
  env.unix_now = 1000;
  return env;
}

class VersionCheck : public ::testing::Test {
 protected:
  Record local(const std::string& channel = "stable") {
    return {{"version", "1.0.68"},
            {"channel", channel},
            {"auth", {{"server_url", server_.url()}}},
            {"update", {{"public_key", public_key_base64(pair_.public_key)}}}};
  }
  std::string sign(const std::string& body, std::int64_t at, const std::string& channel = "stable") {
    return format_signature(sign_minisign(pair_, body, make_trusted_comment(at, at + 86400 * 30, channel), "test"));
  }
  void serve(const std::string& body, const std::string& signature, const std::string& channel = "stable") {
    (void)channel;
    server_.serve_bytes("/api/app/version", body);
    server_.serve_bytes("/api/app/version.minisig", signature);
  }
  std::string log_text() {
    return std::filesystem::exists(paths_.log_file) ? testing::slurp(paths_.log_file) : std::string();
  }

  testing::FixtureServer server_;
  testing::TempDir tmp_;
  InstallPaths paths_ = install_paths_at(tmp_.path());
  MinisignKeyPair pair_ = generate_key_pair();
};

// A server that trickles either file holds the check no longer than the one limit for both.
TEST_F(VersionCheck, OneTotalLimitForResponseAndSignature) {
  const std::string body = "{\"version\": \"1.0.70\"}\n";
  for (const std::string dripped : {"/api/app/version", "/api/app/version.minisig"}) {
    SCOPED_TRACE(dripped);
    std::atomic<std::size_t> sent{0};
    const std::string whole = dripped == "/api/app/version" ? body : sign(body, 1000);
    server_.serve_bytes(dripped == "/api/app/version" ? "/api/app/version.minisig" : "/api/app/version",
                        dripped == "/api/app/version" ? sign(body, 1000) : body);
    server_.route(dripped, [&sent, whole](const testing::FixtureRequest&, testing::FixtureConnection& conn) {
      if (!conn.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(whole.size() + 10000) + "\r\n\r\n"))
        return;
      for (int i = 0; i < 1000 && conn.write(std::string(1, i < static_cast<int>(whole.size()) ? whole[i] : ' '));
           ++i) {
        ++sent;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    testing::TestEnv env = check_env();
    env.limit_values.version_check = std::chrono::seconds(2);
    const auto started = std::chrono::steady_clock::now();
    try {
      fetch_verified_version(local(), paths_, env);
      ADD_FAILURE() << "no failure";
    } catch (const NetworkError& e) {
      EXPECT_STREQ(e.what(), "version check timed out after 2 seconds");
    }
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("[bounds] %s dripped at 10 B/s: check ended after %.2f s, %zu bytes received\n", dripped.c_str(),
                waited, sent.load());
    EXPECT_GE(waited, 2.0);
    EXPECT_LT(waited, 3.0);  // one limit, not 12 s per read nor 60 s per file
    EXPECT_LE(sent.load(), 30u);
  }
}

// The publisher replaces the signature before the response: a check in between sees a torn pair
// and fetches both once more after a pause; a pair that stays torn is refused after that one retry.
TEST_F(VersionCheck, ATornPairIsFetchedAgainOnce) {
  const std::string old_body = "{\"version\": \"1.0.70\"}\n";
  const std::string new_body = "{\"version\": \"1.0.71\"}\n";
  for (const bool heals : {true, false}) {
    SCOPED_TRACE(heals ? "publish completes" : "stays torn");
    server_.clear_requests();
    std::atomic<int> version_requests{0};
    server_.route("/api/app/version", [&, heals](const testing::FixtureRequest&, testing::FixtureConnection& conn) {
      const bool first = version_requests++ == 0;
      conn.respond(200, {}, first || !heals ? old_body : new_body);
    });
    server_.serve_bytes("/api/app/version.minisig", sign(new_body, 1000));
    testing::TestEnv env = check_env();
    if (heals) {
      EXPECT_EQ(fetch_verified_version(local(), paths_, env).version, "1.0.71");
    } else {
      try {
        fetch_verified_version(local(), paths_, env);
        ADD_FAILURE() << "accepted";
      } catch (const LauncherError& e) {
        EXPECT_STREQ(e.what(), SIGNATURE_INVALID);
      }
    }
    EXPECT_EQ(env.pauses, std::vector<double>{std::chrono::duration<double>(TORN_PAIR_PAUSE).count()});
    EXPECT_EQ(version_requests.load(), 2);
    EXPECT_EQ(server_.requests_for("/api/app/version.minisig").size(), 2u);
  }
  EXPECT_NE(log_text().find("Version response signature check: signature does not match the data"), std::string::npos);
  EXPECT_NE(log_text().find("Fetching the version response and its signature again"), std::string::npos);
}

// Each channel has its own floor; a signing time beyond the client's clock is accepted but never
// becomes a floor that refuses later honest releases, and such a kept floor is ignored.
TEST_F(VersionCheck, FloorsPerChannelAndFutureSigningTimes) {
  const std::string body = "{\"version\": \"1.0.70\"}\n";
  const std::int64_t day = 86400;
  testing::TestEnv env = check_env();
  std::int64_t& now = *env.unix_now;
  now = 1000000;
  auto check = [&](const std::string& channel, std::int64_t signed_at) -> std::string {
    serve(body, sign(body, signed_at, channel));
    try {
      fetch_verified_version(local(channel), paths_, env);
      return "accepted";
    } catch (const LauncherError& e) {
      return e.what();
    }
  };
  struct Step {
    const char* what;
    std::string channel;
    std::int64_t signed_at;
    std::string outcome;
    std::int64_t stable_floor, beta_floor;
  } steps[] = {
      {"stable release", "stable", now - 10, "accepted", now - 10, 0},
      {"moved to beta: an older beta release", "beta", now - 500, "accepted", now - 10, now - 500},
      {"back on stable: a replay", "stable", now - 20, SIGNATURE_OLDER, now - 10, now - 500},
      {"a publishing clock two days ahead", "stable", now + 2 * day, "accepted", now, now - 500},
      {"the next honest release", "stable", now + 60, "accepted", now + 60, now - 500},
      {"within the slack the time is kept", "beta", now + day / 2, "accepted", now + 60, now + day / 2},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    EXPECT_EQ(check(step.channel, step.signed_at), step.outcome);
    EXPECT_EQ(read_accepted_signature_time(paths_.state_dir, "stable"), step.stable_floor);
    EXPECT_EQ(read_accepted_signature_time(paths_.state_dir, "beta"), step.beta_floor);
  }
  EXPECT_NE(log_text().find("beyond this computer's clock; keeping the clock's time"), std::string::npos) << log_text();
  // A floor beyond the clock (a launcher without this bound kept a far future time, or the clock
  // went back) is ignored for the check but kept: the floor is only ever raised.
  write_accepted_signature_time(paths_.state_dir, "stable", now + 365 * day);
  EXPECT_EQ(check("stable", now + 120), "accepted");
  EXPECT_EQ(read_accepted_signature_time(paths_.state_dir, "stable"), now + 365 * day);
  EXPECT_NE(log_text().find("lies beyond this computer's clock; ignored"), std::string::npos);

  // The clock jumps back three days and comes right again: the replay refused before stays refused.
  const std::int64_t right = now + 400 * day;
  write_accepted_signature_time(paths_.state_dir, "stable", right - 10);
  now = right - 3 * day;
  EXPECT_EQ(check("stable", right - 3 * day - 50), "accepted");
  EXPECT_EQ(read_accepted_signature_time(paths_.state_dir, "stable"), right - 10);
  now = right;
  EXPECT_EQ(check("stable", right - 3 * day - 50), SIGNATURE_OLDER);
  EXPECT_EQ(check("stable", right - 5), "accepted");
  EXPECT_EQ(read_accepted_signature_time(paths_.state_dir, "stable"), right - 5);
}

// A signed response whose minimum does not fit its offer is a failed check, and its signing time
// does not become the floor.
TEST_F(VersionCheck, ASignedMinimumAboveTheOfferIsAFailedCheck) {
  const std::string body = R"({"version": "1.0.70", "minimum_supported_version": "1.0.99"})";
  serve(body, sign(body, 1000));
  testing::TestEnv env = check_env();
  try {
    fetch_verified_version(local(), paths_, env);
    ADD_FAILURE() << "accepted";
  } catch (const LauncherError& e) {
    EXPECT_STREQ(e.what(), "version response minimum_supported_version 1.0.99 is above the offered version 1.0.70");
  }
  EXPECT_EQ(read_accepted_signature_time(paths_.state_dir, "stable"), 0);
}

// A channel the site has no response for (a typo such as "betta") is named in the log, for
// clients with and without a key; the failure stays the network failure.
TEST_F(VersionCheck, AMissingChannelResponseIsNamedInTheLog) {
  for (const bool signed_client : {true, false}) {
    SCOPED_TRACE(signed_client ? "signed" : "unsigned");
    Record client = local("betta");
    if (!signed_client) client.erase("update");
    testing::TestEnv env = check_env();
    try {
      fetch_verified_version(client, paths_, env);
      ADD_FAILURE() << "no failure";
    } catch (const NetworkError& e) {
      EXPECT_STREQ(e.what(), "HTTP Error 404: Not Found");
    }
    EXPECT_NE(log_text().find("] Version response missing for channel betta: the update server answered 404\n"),
              std::string::npos)
        << log_text();
    std::filesystem::remove(paths_.log_file);
  }
}

// A client with a freshness key: the weekly refresh of the same release-signed bytes keeps them
// alive and raises the floor by its own time; a replayed earlier refresh is older, a missing or
// broken freshness signature fails with its own text and reason, and no refresh outlives the
// release signature.
TEST_F(VersionCheck, FreshnessSignaturesRaiseTheFloorWithinTheReleaseExpiry) {
  const MinisignKeyPair fresh_key = generate_key_pair();
  Record client = local();
  client["update"]["freshness_key"] = public_key_base64(fresh_key.public_key);
  const std::string body = "{\"version\": \"1.0.70\"}\n";
  const std::int64_t week = 7 * 86400;
  const std::string release =
      format_signature(sign_minisign(pair_, body, make_trusted_comment(1000, 1000 + 5 * week, "stable"), "test"));
  auto refresh = [&](std::int64_t at, std::int64_t expires, const MinisignKeyPair& key) {
    return format_signature(sign_minisign(key, body, make_freshness_comment(at, expires, "stable"), "test"));
  };
  testing::TestEnv env = check_env();
  auto check = [&](std::int64_t now, const std::string& signature) -> std::string {
    env.unix_now = now;
    serve(body, signature);
    try {
      fetch_verified_version(client, paths_, env);
      return "accepted";
    } catch (const LauncherError& e) {
      return e.what();
    }
  };
  const std::string week1 = release + refresh(1000 + week, 1000 + 2 * week, fresh_key);
  const std::string week2 = release + refresh(1000 + 2 * week, 1000 + 3 * week, fresh_key);
  EXPECT_EQ(check(1000 + week + 10, week1), "accepted");
  EXPECT_EQ(read_accepted_signature_time(paths_.state_dir, "stable"), 1000 + week);
  EXPECT_EQ(check(1000 + 2 * week + 10, week2), "accepted");
  EXPECT_EQ(read_accepted_signature_time(paths_.state_dir, "stable"), 1000 + 2 * week);
  EXPECT_EQ(check(1000 + 2 * week + 20, week1), SIGNATURE_OLDER);
  EXPECT_EQ(check(1000 + 2 * week + 30, release), FRESHNESS_SIGNATURE_MISSING);
  EXPECT_EQ(check(1000 + 2 * week + 40, release + refresh(1000 + 3 * week, 1000 + 9 * week, generate_key_pair())),
            FRESHNESS_SIGNATURE_MISSING);
  // A stolen freshness key signs a far expiry: still bounded by the release signature's own.
  const std::string stolen = release + refresh(1000 + 5 * week - 100, 1000 + 50 * week, fresh_key);
  EXPECT_EQ(check(1000 + 5 * week - 50, stolen), "accepted");
  EXPECT_EQ(check(1000 + 5 * week, stolen), SIGNATURE_EXPIRED);
  const std::string log = log_text();
  EXPECT_EQ(log.find("Version response signature check:"), std::string::npos) << log;
  // A freshness signature over other bytes: its reason is logged, and the pair is fetched again.
  env.pauses.clear();
  const std::string other =
      release +
      format_signature(sign_minisign(fresh_key, body + " ",
                                     make_freshness_comment(1000 + 5 * week - 60, 1000 + 5 * week, "stable"), "test"));
  EXPECT_EQ(check(1000 + 5 * week - 50, other), FRESHNESS_SIGNATURE_INVALID);
  EXPECT_EQ(env.pauses.size(), 1u);
  EXPECT_NE(log_text().find("Version response freshness signature check: signature does not match the data"),
            std::string::npos)
      << log_text();
}

// An oversized signature is refused, and why is in the log.
TEST_F(VersionCheck, AnOversizedSignatureIsRefusedWithItsReasonLogged) {
  const std::string body = "{\"version\": \"1.0.70\"}\n";
  serve(body, sign(body, 1000) + std::string(MINISIGN_SIGNATURE_FILE_LIMIT, '\n'));
  testing::TestEnv env = check_env();
  EXPECT_THROW(fetch_verified_version(local(), paths_, env), LauncherError);
  EXPECT_NE(log_text().find("Version response signature check: signature file is larger than 8192 bytes"),
            std::string::npos)
      << log_text();
}

}  // namespace
}  // namespace brellium
