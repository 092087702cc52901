#include "launcher/signing/signed_response.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "launcher/base/errors.h"
#include "launcher/signing/signing_crypto.h"

namespace brellium {
namespace {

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

}  // namespace
}  // namespace brellium
