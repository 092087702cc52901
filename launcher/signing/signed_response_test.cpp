#include "launcher/signing/signed_response.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "launcher/base/errors.h"
#include "launcher/signing/signing_crypto.h"
#include "tests/support/temp_dir.h"

namespace brellium {
namespace {

TEST(TrustedComment, ReadsTheFieldsInAnyOrderAndRefusesIncompleteOnes) {
  TrustedComment c = parse_trusted_comment("timestamp:100\texpires:200\tchannel:beta\tfile:version");
  EXPECT_EQ(c.timestamp, 100);
  EXPECT_EQ(c.expires, 200);
  EXPECT_EQ(c.channel, "beta");
  c = parse_trusted_comment("note:x  expires:7 timestamp:3");  // written with minisign -t
  EXPECT_EQ(c.timestamp, 3);
  EXPECT_EQ(c.expires, 7);
  EXPECT_FALSE(c.channel.has_value());
  EXPECT_EQ(parse_trusted_comment(make_trusted_comment(1, 2, "stable")).channel, "stable");
  for (const char* bad : {"", "timestamp:1", "expires:2", "timestamp:1 expires:", "timestamp:-1 expires:2",
                          "timestamp:1 expires:2x", "timestamp:1 timestamp:2 expires:3",
                          "timestamp:99999999999999999999 expires:1", "timestamp:1\u00a0expires:2"}) {
    EXPECT_THROW(parse_trusted_comment(bad), LauncherError) << bad;
  }
}

TEST(SignedResponse, SignatureAddressAndPublicKeyMember) {
  EXPECT_EQ(signature_url("http://h/x/api/app/version?current_version=1.0&channel=stable"),
            "http://h/x/api/app/version.minisig?current_version=1.0&channel=stable");
  EXPECT_EQ(signature_url("https://h/api/app/version"), "https://h/api/app/version.minisig");

  const MinisignKeyPair pair = generate_key_pair();
  const MinisignKeyPair second = generate_key_pair();
  Record local = Record::parse(R"({"update": {"enabled": true}})");
  EXPECT_TRUE(required_public_keys(local).empty());
  local["update"]["public_key"] = "";
  EXPECT_TRUE(required_public_keys(local).empty());
  local["update"]["public_key"] = Record::array();
  EXPECT_TRUE(required_public_keys(local).empty());
  local["update"]["public_key"] = public_key_base64(pair.public_key);
  ASSERT_EQ(required_public_keys(local).size(), 1u);
  EXPECT_EQ(required_public_keys(local)[0].key, pair.public_key.key);
  local["update"]["public_key"] = format_public_key_file(pair.public_key);
  EXPECT_EQ(required_public_keys(local)[0].key_id, pair.public_key.key_id);
  // A rotation: both keys, in either order.
  local["update"]["public_key"] = {public_key_base64(second.public_key), format_public_key_file(pair.public_key)};
  ASSERT_EQ(required_public_keys(local).size(), 2u);
  EXPECT_EQ(required_public_keys(local)[1].key_id, pair.public_key.key_id);
  Record nine = Record::array();
  for (int i = 0; i < 9; ++i) nine.push_back(public_key_base64(pair.public_key));
  // Only an absent member (missing, null; "" and [] as earlier releases read them) means
  // unsigned; every other value that is not a key or a list of keys fails closed.
  const std::string key = public_key_base64(pair.public_key);
  struct Case {
    std::string update;   // the `update` member's JSON text, "" for none
    const char* failure;  // nullptr: no key required
  } cases[] = {
      {"", nullptr},
      {"null", nullptr},
      {R"({})", nullptr},
      {R"({"public_key": null})", nullptr},
      {R"({"public_key": ""})", nullptr},
      {R"({"public_key": []})", nullptr},
      {R"({"public_key": false})", "update.public_key is invalid: neither a key nor a list of keys but false"},
      {R"({"public_key": true})", "update.public_key is invalid: neither a key nor a list of keys but true"},
      {R"({"public_key": 0})", "update.public_key is invalid: neither a key nor a list of keys but 0"},
      {R"({"public_key": {}})", "update.public_key is invalid: neither a key nor a list of keys but {}"},
      {R"({"public_key": {"key": ")" + key + R"("}})", "update.public_key is invalid: neither a key nor a list"},
      {"\"" + key + "\"", "update.public_key is invalid: update is not an object but \"RW"},
      {"[\"" + key + "\"]", "update.public_key is invalid: update is not an object but [\"RW"},
      {"false", "update.public_key is invalid: update is not an object but false"},
      {R"({"public_key": " "})", "update.public_key is invalid: "},
      {R"({"public_key": "RWQ-not-a-key"})", "update.public_key is invalid: "},
      {R"({"public_key": [")" + key + R"(", "RWQ"]})", "update.public_key is invalid: "},
      {R"({"public_key": [")" + key + R"(", ""]})", "update.public_key is invalid: "},
      {R"({"public_key": [")" + key + R"(", 7]})", "update.public_key is invalid: a list element is not a string"},
      {R"({"public_key": [[]]})", "update.public_key is invalid: a list element is not a string"},
      {R"({"public_key": )" + nine.dump() + "}", "update.public_key is invalid: more than 8 keys"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.update);
    Record client = Record::parse(R"({"version": "1.0.68"})");
    if (!c.update.empty()) client["update"] = Record::parse(c.update);
    try {
      const auto keys = required_public_keys(client);
      if (c.failure != nullptr) ADD_FAILURE() << "no failure";
      EXPECT_TRUE(keys.empty());
    } catch (const LauncherError& e) {
      if (c.failure == nullptr) {
        ADD_FAILURE() << e.what();
      } else {
        EXPECT_EQ(std::string(e.what()).rfind(c.failure, 0), 0u) << e.what();
      }
    }
  }
}

TEST(SignedResponse, EachRefusalHasItsText) {
  const MinisignKeyPair pair = generate_key_pair();
  const MinisignKeyPair other = generate_key_pair();
  const std::string body = "{\"version\": \"1.0.70\"}\n";
  auto sign = [&](const MinisignKeyPair& key, const std::string& comment, const std::string& data) {
    return format_signature(sign_minisign(key, data, comment, "test"));
  };
  const std::int64_t now = 1000;
  struct Case {
    const char* what;
    std::optional<std::string> signature;
    std::int64_t accepted;
    const char* expected;  // nullptr: accepted
    std::string channel = "stable";
  } cases[] = {
      {"good", sign(pair, "timestamp:900\texpires:2000\tchannel:stable", body), 0, nullptr},
      {"same time as accepted", sign(pair, "timestamp:900 expires:2000", body), 900, nullptr},
      {"channel-less is stable", sign(pair, "timestamp:900 expires:2000", body), 0, nullptr},
      {"beta for beta", sign(pair, "timestamp:900 expires:2000 channel:beta", body), 0, nullptr, "beta"},
      {"second signature by the client's key",
       sign(other, "timestamp:900 expires:2000", body) + sign(pair, "timestamp:900 expires:2000", body), 0, nullptr},
      {"none", std::nullopt, 0, SIGNATURE_MISSING},
      {"empty", std::string(), 0, SIGNATURE_MISSING},
      {"garbage", std::string("not a signature"), 0, SIGNATURE_INVALID},
      {"other data", sign(pair, "timestamp:900 expires:2000", body + " "), 0, SIGNATURE_INVALID},
      {"other key", sign(other, "timestamp:900 expires:2000", body), 0, SIGNATURE_INVALID},
      {"client's key over other data",
       sign(other, "timestamp:900 expires:2000", body) + sign(pair, "timestamp:900 expires:2000", body + " "), 0,
       SIGNATURE_INVALID},
      {"no expiry", sign(pair, "timestamp:900", body), 0, SIGNATURE_INVALID},
      {"other channel", sign(pair, "timestamp:900 expires:2000 channel:beta", body), 0, SIGNATURE_INVALID},
      {"channel-less for a beta client", sign(pair, "timestamp:900 expires:2000", body), 0, SIGNATURE_INVALID, "beta"},
      {"oversized", sign(pair, "timestamp:900 expires:2000", body) + std::string(MINISIGN_SIGNATURE_FILE_LIMIT, '\n'),
       0, SIGNATURE_INVALID},
      {"older", sign(pair, "timestamp:900 expires:2000", body), 901, SIGNATURE_OLDER},
      {"expired", sign(pair, "timestamp:900 expires:1000", body), 0, SIGNATURE_EXPIRED},
      {"older and expired", sign(pair, "timestamp:900 expires:950", body), 901, SIGNATURE_OLDER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.expected == nullptr) {
      EXPECT_EQ(check_signed_response({pair.public_key}, body, c.signature, now, c.accepted, c.channel).timestamp, 900);
      continue;
    }
    try {
      check_signed_response({pair.public_key}, body, c.signature, now, c.accepted, c.channel);
      ADD_FAILURE() << "accepted";
    } catch (const LauncherError& e) {
      EXPECT_STREQ(e.what(), c.expected);
    }
  }
  // The reason behind "is invalid" is kept for the log.
  struct Reason {
    std::string signature;
    std::string channel;
    std::string text;
  } reasons[] = {
      {sign(other, "timestamp:1 expires:2000", body), "stable", "not with key " + key_id_text(pair.public_key.key_id)},
      {sign(pair, "timestamp:1 expires:2000", body), "beta",
       "signed for channel stable (the trusted comment names none), not for beta"},
      {sign(pair, "timestamp:1 expires:2000", body) + std::string(MINISIGN_SIGNATURE_FILE_LIMIT, 'x'), "stable",
       "signature file is larger than 8192 bytes"},
  };
  for (const auto& r : reasons) {
    std::string detail;
    EXPECT_THROW(check_signed_response({pair.public_key}, body, r.signature, now, 0, r.channel, &detail),
                 LauncherError);
    EXPECT_NE(detail.find(r.text), std::string::npos) << detail;
  }
}

TEST(SignedResponse, AcceptedTimeFileIsReplacedWholeOnePerChannel) {
  testing::TempDir tmp;
  const auto state = tmp.path() / ".launcher";
  EXPECT_EQ(read_accepted_signature_time(state, "stable"), 0);
  write_accepted_signature_time(state, "stable", 1765800000);
  EXPECT_EQ(read_accepted_signature_time(state, "stable"), 1765800000);
  EXPECT_EQ(testing::slurp(state / ACCEPTED_SIGNATURE_TIME_FILE), "1765800000\n");
  write_accepted_signature_time(state, "stable", 5);
  EXPECT_EQ(read_accepted_signature_time(state, "stable"), 5);
  EXPECT_FALSE(std::filesystem::exists(state / (std::string(ACCEPTED_SIGNATURE_TIME_FILE) + ".tmp")));
  testing::write_file(state / ACCEPTED_SIGNATURE_TIME_FILE, "garbage");
  EXPECT_EQ(read_accepted_signature_time(state, "stable"), 0);

  // Other channels keep their own file, named so that no channel text can leave the directory.
  write_accepted_signature_time(state, "beta", 7);
  EXPECT_EQ(read_accepted_signature_time(state, "beta"), 7);
  EXPECT_EQ(read_accepted_signature_time(state, "stable"), 0);
  EXPECT_EQ(accepted_signature_time_file("beta"), "accepted_signature_time-beta");
  EXPECT_EQ(accepted_signature_time_file("../x y"), "accepted_signature_time-%2E%2E%2Fx%20y");
  EXPECT_EQ(accepted_signature_time_file(std::string(300, 'a')).size(),
            std::string("accepted_signature_time-").size() + 64);
  EXPECT_NE(accepted_signature_time_file(std::string(300, 'a')), accepted_signature_time_file(std::string(301, 'a')));
}

#ifndef _WIN32
// Whatever sits at the accepted time's name, the start neither hangs nor reads without end: only
// a short regular file counts, anything else is no time at all and is named for the log.
TEST(SignedResponse, AcceptedTimeIsReadOnlyFromAShortRegularFile) {
  testing::TempDir tmp;
  const auto state = tmp.path() / ".launcher";
  const auto file = state / ACCEPTED_SIGNATURE_TIME_FILE;
  const auto elsewhere = tmp.path() / "elsewhere";
  testing::write_file(elsewhere, "1765800000\n");
  struct Case {
    const char* what;
    std::function<void()> make;
    std::int64_t expected;
    const char* problem;  // "" for none
  };
  const std::vector<Case> cases = {
      {"missing", [] {}, 0, ""},
      {"one line", [&] { testing::write_file(file, "1765800000\n"); }, 1765800000, ""},
      {"no line feed, a second line", [&] { testing::write_file(file, "17\n99"); }, 17, ""},
      {"32 bytes", [&] { testing::write_file(file, "1765800000" + std::string(22, '\n')); }, 1765800000, ""},
      {"33 bytes", [&] { testing::write_file(file, "1765800000" + std::string(23, '\n')); }, 0,
       "is longer than 32 bytes"},
      {"garbage", [&] { testing::write_file(file, "garbage"); }, 0, "holds no time"},
      {"empty", [&] { testing::write_file(file, ""); }, 0, "holds no time"},
      {"FIFO", [&] { ASSERT_EQ(mkfifo(file.c_str(), 0600), 0); }, 0, "is not a regular file"},
      {"directory", [&] { std::filesystem::create_directory(file); }, 0, "is not a regular file"},
      // A link is followed, as the system does: what it leads to decides.
      {"link to a time", [&] { std::filesystem::create_symlink(elsewhere, file); }, 1765800000, ""},
      {"link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", file); }, 0, "is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(state);
    std::filesystem::create_directories(state);
    c.make();
    std::string problem;
    EXPECT_EQ(read_accepted_signature_time(state, "stable", &problem), c.expected);
    if (*c.problem == '\0') {
      EXPECT_EQ(problem, "");
    } else {
      EXPECT_EQ(problem, "Accepted signing time ignored: " + file.string() + " " + c.problem);
    }
  }
  EXPECT_EQ(testing::slurp(elsewhere), "1765800000\n");
}
#endif

}  // namespace
}  // namespace brellium
