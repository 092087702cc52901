/*
 * Tests that run the signed-response code end to end: key pairs are generated on the spot, a body
 * is signed with them, and the resulting signature text goes through the same checks a client
 * makes. The first and last tests cover how the trusted keys are read from a client's record, the
 * two between them cover which signatures are accepted with those keys. Nearly all expectations
 * sit in tables, where a null failure text means that the row must succeed. Time is passed in as a
 * fixed 1000, so expiry results do not depend on the real clock. Refusal texts are compared
 * literally, so rewording a message means changing the tables too.
 */
#include "launcher/signing/signed_response.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "launcher/base/errors.h"
#include "launcher/signing/signing_crypto.h"

namespace brellium {
namespace {

// Checks where the signature is looked up, then how the public key member is read, first one value
// at a time and then through a table of valid and malformed JSON.
TEST(SignedResponse, SignatureAddressAndPublicKeyMember) {
  // The suffix belongs to the path, so it goes before the "?" and the query follows unchanged.
  // Appending it to the whole address would make it part of the channel value.
  EXPECT_EQ(signature_url("http://h/x/api/app/version?current_version=1.0&channel=stable"),
            "http://h/x/api/app/version.minisig?current_version=1.0&channel=stable");
  // Without a query the suffix simply ends the address.
  EXPECT_EQ(signature_url("https://h/api/app/version"), "https://h/api/app/version.minisig");

  const MinisignKeyPair pair = generate_key_pair();
  const MinisignKeyPair second = generate_key_pair();
  // One record is reused below. Each assignment replaces the whole member, so no step depends on
  // the value the step before it left.
  Record local = Record::parse(R"({"update": {"enabled": true}})");
  EXPECT_TRUE(required_public_keys(local).empty());
  local["update"]["public_key"] = "";
  EXPECT_TRUE(required_public_keys(local).empty());
  local["update"]["public_key"] = Record::array();
  EXPECT_TRUE(required_public_keys(local).empty());
  local["update"]["public_key"] = public_key_base64(pair.public_key);
  // ASSERT rather than EXPECT, because the next line indexes the first element and must not run on
  // an empty list.
  ASSERT_EQ(required_public_keys(local).size(), 1u);
  EXPECT_EQ(required_public_keys(local)[0].key, pair.public_key.key);
  // The text of a whole key file is accepted in the same member as the bare base64 form, and both
  // must give the same key.
  local["update"]["public_key"] = format_public_key_file(pair.public_key);
  EXPECT_EQ(required_public_keys(local)[0].key_id, pair.public_key.key_id);
  // A rotation: both keys, in either order.
  local["update"]["public_key"] = {public_key_base64(second.public_key), format_public_key_file(pair.public_key)};
  ASSERT_EQ(required_public_keys(local).size(), 2u);
  // The list keeps the order of the record: the key given second is found at index 1, even though
  // the two entries are written in different forms.
  EXPECT_EQ(required_public_keys(local)[1].key_id, pair.public_key.key_id);
  // Nine entries are one more than the limit of 8. They are all the same key, so the row that uses
  // them also shows that the limit counts entries, not distinct keys.
  Record nine = Record::array();
  for (int i = 0; i < 9; ++i) nine.push_back(public_key_base64(pair.public_key));
  // Only an absent member (missing, null; "" and [] as earlier releases read them) means
  // unsigned; every other value that is not a key or a list of keys fails closed.
  const std::string key = public_key_base64(pair.public_key);
  struct Case {
    // Kept as JSON text rather than as a parsed value, so that a row can also give update a type
    // that is not an object, or leave it out.
    std::string update;   // the `update` member's JSON text, "" for none
    // Only the start of the expected message. Rows that quote a key stop after its first
    // characters, since the rest differs with every generated key.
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
    // An empty string is not valid JSON, so it can serve as the mark for a record with no update
    // member at all, as opposed to the "null" row, where the member exists.
    if (!c.update.empty()) client["update"] = Record::parse(c.update);
    try {
      const auto keys = required_public_keys(client);
      if (c.failure != nullptr) ADD_FAILURE() << "no failure";
      // Holds for every row that expects no failure, because all of them describe an unsigned
      // client. A row with usable keys does not fit this table.
      EXPECT_TRUE(keys.empty());
    } catch (const LauncherError& e) {
      if (c.failure == nullptr) {
        ADD_FAILURE() << e.what();
      } else {
        // rfind with position 0 can only match at the very start, so this is a "starts with" test.
        // It gives 0 for a match and npos otherwise.
        EXPECT_EQ(std::string(e.what()).rfind(c.failure, 0), 0u) << e.what();
      }
    }
  }
}

// Feeds one body with many signatures to the check and compares the exact refusal text, then looks
// at the more detailed reason behind some of the refusals.
TEST(SignedResponse, EachRefusalHasItsText) {
  const MinisignKeyPair pair = generate_key_pair();
  const MinisignKeyPair other = generate_key_pair();
  // The signature covers these exact bytes, the final newline included. The rows that sign the
  // body plus one space show that a single extra byte is enough for a refusal.
  const std::string body = "{\"version\": \"1.0.70\"}\n";
  // Takes the comment before the data, the reverse of sign_minisign, which wants the data first.
  // Both are strings, so swapping them would still compile.
  auto sign = [&](const MinisignKeyPair& key, const std::string& comment, const std::string& data) {
    return format_signature(sign_minisign(key, data, comment, "test"));
  };
  // The boundary counts as expired: with now at 1000, a signature with expires:1000 is refused,
  // while the rows with expires:2000 pass this check.
  const std::int64_t now = 1000;
  struct Case {
    const char* what;
    // No value and an empty string are separate rows, yet both must be reported as a missing
    // signature, not as an invalid one.
    std::optional<std::string> signature;
    // The lowest signing time still accepted. A signature of time 900 passes with 900 here and is
    // refused as older with 901. When it is also past its expiry, as in the last row with
    // expires:950, the age is what gets reported.
    std::int64_t accepted;
    const char* expected;  // nullptr: accepted
    // Has a default so that only the beta rows need to name it. A comment without a channel counts
    // as stable, so it passes here and fails for a beta client.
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
      // Each accepted row signs with timestamp:900, so one number serves them all. A new accepted
      // row with another time would need its own expected value.
      EXPECT_EQ(check_signed_response({pair.public_key}, body, c.signature, now, c.accepted, c.channel).timestamp, 900);
      continue;
    }
    try {
      check_signed_response({pair.public_key}, body, c.signature, now, c.accepted, c.channel);
      // Reached only when the call above did not throw. It does not end the test, so the remaining
      // rows still run.
      ADD_FAILURE() << "accepted";
    } catch (const LauncherError& e) {
      EXPECT_STREQ(e.what(), c.expected);
    }
  }
  // The reason behind "is invalid" is kept for the log.
  struct Reason {
    // A plain string, since the reasons concern signatures that are present but refused.
    std::string signature;
    std::string channel;
    // A part of the reason, not all of it. The first row leaves out the id of the signing key,
    // which verify_minisign puts in front of this text.
    std::string text;
  } reasons[] = {
      {sign(other, "timestamp:1 expires:2000", body), "stable", "not with key " + key_id_text(pair.public_key.key_id)},
      {sign(pair, "timestamp:1 expires:2000", body), "beta",
       "signed for channel stable (the trusted comment names none), not for beta"},
      {sign(pair, "timestamp:1 expires:2000", body) + std::string(MINISIGN_SIGNATURE_FILE_LIMIT, 'x'), "stable",
       "signature file is larger than 8192 bytes"},
  };
  for (const auto& r : reasons) {
    // Declared inside the loop so that each row starts with an empty text and cannot pass on the
    // reason of the row before.
    std::string detail;
    // The floor is 0 here, so timestamp:1 is not too old and the refusal must come from the key,
    // the channel or the size.
    EXPECT_THROW(check_signed_response({pair.public_key}, body, r.signature, now, 0, r.channel, &detail),
                 LauncherError);
    EXPECT_NE(detail.find(r.text), std::string::npos) << detail;
  }
}

// The freshness key's powers and limits. A client trusting release key R and freshness key F
// needs both signatures: F can refresh the expiry of exactly the bytes R signed, within R's own
// expiry, and nothing else; R alone no longer passes; a role:freshness comment never counts as a
// release signature, whoever signed it.
TEST(SignedResponse, TheFreshnessKeyRefreshesOnlyWhatTheReleaseKeySigned) {
  const MinisignKeyPair r = generate_key_pair();
  const MinisignKeyPair f = generate_key_pair();
  // Trusted in neither role. It shows that a correct freshness comment is worth nothing when an
  // unlisted key signed it.
  const MinisignKeyPair g = generate_key_pair();
  const std::string body = "{\"version\": \"1.0.70\"}\n";
  const std::string other_body = "{\"version\": \"6.6.6\"}\n";
  auto sig = [](const MinisignKeyPair& key, const std::string& comment, const std::string& data) {
    return format_signature(sign_minisign(key, data, comment, "test"));
  };
  // Always signs with the release key for the stable channel. Empty data stands for the normal
  // body, so rows name other bytes only when that is their point.
  auto release = [&](std::int64_t at, std::int64_t expires, const std::string& data = "") {
    return sig(r, make_trusted_comment(at, expires, "stable"), data.empty() ? body : data);
  };
  // The key is a parameter here, unlike in the release helper, so that rows can have the release
  // key or the unlisted one write a freshness comment.
  auto fresh = [&](const MinisignKeyPair& key, std::int64_t at, std::int64_t expires,
                   const std::string& channel = "stable", const std::string& data = "") {
    return sig(key, make_freshness_comment(at, expires, channel), data.empty() ? body : data);
  };
  const TrustedKeys both{{r.public_key}, f.public_key};
  const TrustedKeys release_only{{r.public_key}, std::nullopt};
  const std::int64_t now = 1000;
  struct Case {
    const char* what;
    // Refers to one of the two locals above, which outlive the table. The same signature text can
    // thus be tried with and without the freshness role.
    const TrustedKeys& keys;
    std::string signature;
    std::int64_t accepted;
    const char* failure;  // nullptr: accepted with `signed_at` and `expires`
    // With the role, the time comes from the freshness signature and the expiry is the earlier of
    // the two. A release of 100 to 1500 with a refresh of 990 to 2000 gives 990 and 1500. Without
    // the role both come from the release signature. Rows that fail leave these at 0 and they are
    // not read.
    std::int64_t signed_at = 0, expires = 0;
  } cases[] = {
      // What the freshness key can do.
      {"both", both, release(900, 2000) + fresh(f, 950, 1100), 0, nullptr, 950, 1100},
      {"a stale release kept alive", both, release(100, 1500) + fresh(f, 990, 2000), 0, nullptr, 990, 1500},
      {"the floor goes by the freshness time", both, release(900, 2000) + fresh(f, 990, 1100), 960, nullptr, 990, 1100},
      {"freshness first in the file", both, fresh(f, 950, 1100) + release(900, 2000), 0, nullptr, 950, 1100},
      // What it cannot do.
      {"past the release's own expiry", both, release(100, 1000) + fresh(f, 995, 5000), 0, SIGNATURE_EXPIRED},
      {"other bytes", both, release(900, 2000) + fresh(f, 950, 1100, "stable", other_body), 0,
       FRESHNESS_SIGNATURE_INVALID},
      {"other bytes, no release signature for them", both, release(900, 2000, other_body) + fresh(f, 950, 1100), 0,
       SIGNATURE_INVALID},
      {"posing as a release signature", both, sig(f, make_trusted_comment(950, 1100, "stable"), body), 0,
       SIGNATURE_INVALID},
      {"another channel", both, release(900, 2000) + fresh(f, 950, 1100, "beta"), 0, FRESHNESS_SIGNATURE_INVALID},
      {"older than the release signature", both, release(900, 2000) + fresh(f, 899, 1100), 0,
       FRESHNESS_SIGNATURE_INVALID},
      {"without role:freshness", both, release(900, 2000) + sig(f, make_trusted_comment(950, 1100, "stable"), body), 0,
       FRESHNESS_SIGNATURE_INVALID},
      {"a replay of an older refresh", both, release(900, 2000) + fresh(f, 950, 1100), 960, SIGNATURE_OLDER},
      {"freshness expired", both, release(900, 2000) + fresh(f, 950, 1000), 0, SIGNATURE_EXPIRED},
      // What the release key alone no longer does for such a client.
      {"release signature alone", both, release(900, 2000), 0, FRESHNESS_SIGNATURE_MISSING},
      {"freshness by an untrusted key", both, release(900, 2000) + fresh(g, 950, 1100), 0, FRESHNESS_SIGNATURE_MISSING},
      {"the release key as freshness", both, release(900, 2000) + fresh(r, 950, 1100), 0, FRESHNESS_SIGNATURE_MISSING},
      {"a release key's role:freshness comment is no release signature", both,
       fresh(r, 950, 1100) + fresh(f, 950, 1100), 0, SIGNATURE_INVALID},
      // A client without the role is as before: the freshness signature is skipped.
      {"no role: release and freshness", release_only, release(900, 2000) + fresh(f, 950, 1100), 0, nullptr, 900, 2000},
      {"no role: a stale release is not kept alive", release_only, release(100, 1000) + fresh(f, 995, 5000), 0,
       SIGNATURE_EXPIRED},
      {"no role: only role:freshness", release_only, fresh(r, 950, 1100), 0, SIGNATURE_INVALID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      const SignatureCheck check = check_signed_response(c.keys, body, c.signature, now, c.accepted, "stable");
      // An ASSERT leaves the whole test, so the rows after the first wrongly accepted one do not
      // run.
      ASSERT_EQ(c.failure, nullptr) << "accepted";
      EXPECT_EQ(check.signed_at(), c.signed_at);
      EXPECT_EQ(check.expires(), c.expires);
    } catch (const SignatureError& e) {
      // Prints the reason as well, because for a row that should have passed the general text
      // alone would not tell which check refused it.
      ASSERT_NE(c.failure, nullptr) << e.what() << ": " << e.reason();
      EXPECT_STREQ(e.what(), c.failure) << e.reason();
      // Checked in both directions: an invalid signature must carry a reason, and a missing, older
      // or expired one must carry none.
      EXPECT_EQ(e.kind() == SignatureFailure::invalid, !e.reason().empty()) << e.reason();
    }
  }
}

// `update.freshness_key`: one key; missing or null means no role; anything else malformed, or a
// release key, fails closed. It is read only beside release keys.
TEST(SignedResponse, FreshnessKeyMember) {
  // Signed responses play no part here. Only the reading of the two key members is tested,
  // including how they depend on each other.
  const MinisignKeyPair r = generate_key_pair();
  const MinisignKeyPair f = generate_key_pair();
  const std::string release = public_key_base64(r.public_key);
  const std::string fresh = public_key_base64(f.public_key);
  struct Case {
    // Built from nested braces: a list of name and value pairs becomes an object, while the braces
    // around a lone key make a list of one. That list is refused, although public_key accepts the
    // same form.
    Record update;
    const char* failure;  // nullptr: read
    // Read only when the row succeeds. It separates a member that was read from one that was
    // absent, null or unused for want of release keys.
    bool has_freshness = false;
  } cases[] = {
      {{{"public_key", release}}, nullptr},
      {{{"public_key", release}, {"freshness_key", nullptr}}, nullptr},
      {{{"public_key", release}, {"freshness_key", fresh}}, nullptr, true},
      {{{"public_key", release}, {"freshness_key", format_public_key_file(f.public_key)}}, nullptr, true},
      {{{"freshness_key", fresh}}, nullptr},  // no release keys: unsigned, the member unused
      {{{"public_key", release}, {"freshness_key", ""}}, "update.freshness_key is invalid: "},
      {{{"public_key", release}, {"freshness_key", false}}, "update.freshness_key is invalid: not a key but false"},
      {{{"public_key", release}, {"freshness_key", {fresh}}}, "update.freshness_key is invalid: not a key but [\"RW"},
      {{{"public_key", release}, {"freshness_key", "RWQ"}}, "update.freshness_key is invalid: "},
      {{{"public_key", {fresh, release}}, {"freshness_key", fresh}},
       "update.freshness_key is invalid: it is one of the release keys"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.update.dump());
    try {
      // The function takes the whole client record, so the row's value is wrapped under the update
      // name first.
      const TrustedKeys keys = required_keys({{"update", c.update}});
      ASSERT_EQ(c.failure, nullptr);
      EXPECT_EQ(keys.freshness.has_value(), c.has_freshness);
      // Guarded because an empty optional must not be dereferenced. Whether a key should be
      // present at all was checked on the line before.
      if (keys.freshness) EXPECT_EQ(keys.freshness->key, f.public_key.key);
    } catch (const LauncherError& e) {
      ASSERT_NE(c.failure, nullptr) << e.what();
      // A prefix comparison again, so rows may stop at the colon where the rest of the message
      // comes from the key parser.
      EXPECT_EQ(std::string(e.what()).rfind(c.failure, 0), 0u) << e.what();
    }
  }
}

}  // namespace
}  // namespace brellium
