/*
 * Checks the base64 codec, the minisign parsers and formatters, and the signing functions built on
 * them. Fixed files written by the minisign tool are parsed, verified and formatted back byte for
 * byte, then damaged in single places to see them refused. The last two tests run the installed
 * tool itself, exchanging keys and signatures through files in a temporary directory, and skip
 * when it is absent.
 */
#include "launcher/signing/minisign.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "launcher/base/errors.h"
#include "launcher/signing/signing_crypto.h"
#include "tests/support/run_process.h"
#include "tests/support/temp_dir.h"

namespace brellium {
namespace {

namespace fs = std::filesystem;
using testing::run_process;
using testing::slurp;
using testing::write_file;

TEST(Base64, RoundTripsAndRefusesEveryOtherText) {
  // Lengths 0 to 4 cover each padding case: none, two, one, none and two pads. The last sample
  // gives its length because it starts with a NUL byte, which would otherwise end the string.
  for (const std::string bytes :
       {std::string(), std::string("f"), std::string("fo"), std::string("foo"), std::string("\0\xff\x80 ", 4)}) {
    EXPECT_EQ(base64_decode(base64_encode(bytes)), bytes);
  }
  // Four bytes are 32 bits, which need six characters of 6 bits; the 4 spare bits are zero and
  // "==" fills the group to eight.
  EXPECT_EQ(base64_encode("foob"), "Zm9vYg==");
  // In order: a missing pad, a non-zero spare bit ("h" where "g" belongs), a pad in the middle, a
  // line feed, a character after the pad, a character of the URL-safe alphabet, and pads alone.
  for (const char* bad : {"Zm9vYg=", "Zm9vYh==", "Zm=vYg==", "Zm9v\nYg==", "Zm9vYg=a", "Zm9-", "===="}) {
    EXPECT_THROW(base64_decode(bad), LauncherError) << bad;
  }
}

// Files written by Debian's minisign tool: a key made with -W and a signature of "hello\n".
const char kMinisignPublicKey[] =
    "untrusted comment: minisign public key DDA785BD830E0266\n"
    "RWRmAg6DvYWn3dFiAbbZ8WML7ALUyFFkLSMb63iI5HhVuqj1NsrKmyvN\n";
const char kMinisignSignature[] =
    "untrusted comment: signature from minisign secret key\n"
    "RURmAg6DvYWn3Zsru8/40MuAjKvztZoRAXyh3ubWDbxKhxpxrIn7YIltycXfl2DxfK5m2PVCLjCCobjjKJckLOPqy4ZaOii9uAM=\n"
    "trusted comment: timestamp:1 expires:2\n"
    "HXf4FPYrvdbRHtapkAyXVqnAv5tLbbr48S8lah3IknePOqW/i0W0K2Hlo18vDhxyJVAPyBruOP4QbdUH4qvWAA==\n";

TEST(Minisign, ReadsTheToolsFilesAndVerifiesItsSignature) {
  const MinisignPublicKey key = parse_public_key(kMinisignPublicKey);
  EXPECT_EQ(key_id_text(key.key_id), "DDA785BD830E0266");
  // The base64 line alone names the same key.
  EXPECT_EQ(parse_public_key("  RWRmAg6DvYWn3dFiAbbZ8WML7ALUyFFkLSMb63iI5HhVuqj1NsrKmyvN \n").key, key.key);
  // MinisignPublicKey keeps no comment, so the formatter has to rebuild the comment line from the
  // key id for the texts to be equal.
  EXPECT_EQ(format_public_key_file(key), kMinisignPublicKey);

  const MinisignSignature sig = parse_signature(kMinisignSignature);
  EXPECT_TRUE(sig.prehashed);
  EXPECT_EQ(sig.key_id, key.key_id);
  EXPECT_EQ(sig.untrusted_comment, "signature from minisign secret key");
  EXPECT_EQ(sig.trusted_comment, "timestamp:1 expires:2");
  // Here both comments are fields of the parsed signature, so they are written back as they were
  // read.
  EXPECT_EQ(format_signature(sig), kMinisignSignature);
  verify_minisign(key, sig, "hello\n");

  try {
    // Caught by hand and not with EXPECT_THROW because the text of the error matters. FAIL()
    // returns from the test, so it cannot land in the catch below.
    verify_minisign(key, sig, "hello!\n");
    FAIL() << "tampered data verified";
  } catch (const LauncherError& e) {
    EXPECT_STREQ(e.what(), "signature does not match the data");
  }
  MinisignSignature comment_changed = sig;
  // The data and its signature still match, so only the global signature, which covers the trusted
  // comment, can reveal this change.
  comment_changed.trusted_comment = "timestamp:1 expires:99999999999";
  EXPECT_THROW(verify_minisign(key, comment_changed, "hello\n"), LauncherError);
  // A freshly generated pair has its own key id, and the error is expected to name that id.
  MinisignPublicKey other = generate_key_pair().public_key;
  try {
    verify_minisign(other, sig, "hello\n");
    FAIL() << "another key verified";
  } catch (const LauncherError& e) {
    EXPECT_NE(std::string(e.what()).find("not with key " + key_id_text(other.key_id)), std::string::npos) << e.what();
  }
  // With equal ids a comparison of ids can no longer refuse the key; the signature check itself
  // has to.
  other.key_id = key.key_id;  // the right id on the wrong key
  EXPECT_THROW(verify_minisign(other, sig, "hello\n"), LauncherError);
}

TEST(Minisign, MalformedSignatureFilesAreRefused) {
  const std::string good = kMinisignSignature;
  // The second line of the good file, and below it the fourth, kept apart so that a case can spoil
  // one part and leave the others valid.
  const std::string sig_line =
      "RURmAg6DvYWn3Zsru8/40MuAjKvztZoRAXyh3ubWDbxKhxpxrIn7YIltycXfl2DxfK5m2PVCLjCCobjjKJckLOPqy4ZaOii9uAM=";
  const std::string global = "HXf4FPYrvdbRHtapkAyXVqnAv5tLbbr48S8lah3IknePOqW/i0W0K2Hlo18vDhxyJVAPyBruOP4QbdUH4qvWAA==";
  // The less obvious cases: substr(4) drops one base64 group, leaving 71 of the 74 bytes in valid
  // base64. "RX" changes one character, so the length stays right and only the algorithm is
  // unknown. The bad base64 keeps its 88 characters but ends in three pads. The oversized file is
  // well formed apart from its length.
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"three lines", "untrusted comment: x\n" + sig_line + "\ntrusted comment: t\n"},
      {"five lines", good + "extra\n"},
      {"no untrusted prefix", "comment: x\n" + sig_line + "\ntrusted comment: t\n" + global + "\n"},
      {"no trusted prefix", "untrusted comment: x\n" + sig_line + "\nuntrusted comment: t\n" + global + "\n"},
      {"short signature", "untrusted comment: x\n" + sig_line.substr(4) + "\ntrusted comment: t\n" + global + "\n"},
      {"unknown algorithm", "untrusted comment: x\nRX" + sig_line.substr(2) + "\ntrusted comment: t\n" + global + "\n"},
      {"bad base64", "untrusted comment: x\n" + sig_line + "\ntrusted comment: t\n" + global.substr(1) + "=\n"},
      {"oversized", "untrusted comment: " + std::string(MINISIGN_SIGNATURE_FILE_LIMIT, 'x') + "\n" + sig_line +
                        "\ntrusted comment: t\n" + global + "\n"},
  };
  for (const auto& c : cases) EXPECT_THROW(parse_signature(c.text), LauncherError) << c.what;
  // CR LF line ends and a missing final line feed are read like the tool's own output.
  std::string crlf;
  // Comparing the trusted comment afterwards shows that no carriage return is left at its end.
  for (char ch : good) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  EXPECT_EQ(parse_signature(crlf).trusted_comment, "timestamp:1 expires:2");
  EXPECT_EQ(parse_signature(good.substr(0, good.size() - 1)).trusted_comment, "timestamp:1 expires:2");
  // An empty text, a line of only three bytes, a file with an extra line before the key, and a
  // full-length key whose opening no longer says "Ed".
  for (const char* bad :
       {"", "RWRm", "untrusted comment: a\nb\nRWRmAg6DvYWn3dFiAbbZ8WML7ALUyFFkLSMb63iI5HhVuqj1NsrKmyvN",
        "RUDmAg6DvYWn3dFiAbbZ8WML7ALUyFFkLSMb63iI5HhVuqj1NsrKmyvN"}) {
    EXPECT_THROW(parse_public_key(bad), LauncherError) << bad;
  }
}

// The publisher's keys and signatures against Debian's minisign tool, both ways, with a plain
// and a password-protected secret key.
TEST(Minisign, KeysAndSignaturesInterchangeWithTheMinisignTool) {
  // Skips instead of failing, so the other tests still count on machines without the tool.
  if (access("/usr/bin/minisign", X_OK) != 0) GTEST_SKIP() << "minisign is not installed";
  testing::TempDir tmp;
  write_file(tmp.path() / "message", "{\"version\": \"1.0.70\"}\n");
  // The second round overwrites the files of the first, with a new key pair each time.
  for (const bool with_password : {false, true}) {
    SCOPED_TRACE(with_password ? "encrypted" : "plain");
    const std::optional<std::string> password = with_password ? std::optional<std::string>("s3cret") : std::nullopt;
    const MinisignKeyPair pair = generate_key_pair();
    const fs::path key = tmp.path() / "k.key";
    const fs::path pub = tmp.path() / "k.pub";
    // libsodium's "interactive" scrypt limits: the limits travel in the file, the tool honours them.
    write_file(key, format_secret_key_file(protect_secret_key(pair, password, 524288, 16777216)));
    write_file(pub, format_public_key_file(pair.public_key));

    // Ours, checked by the tool.
    write_file(tmp.path() / "message.minisig",
               format_signature(sign_minisign(pair, slurp(tmp.path() / "message"), "timestamp:5 expires:6", "ours")));
    // No signature file is named, so the tool looks for the message's name plus ".minisig", which
    // is why the file above is called that.
    testing::ProcessOutcome checked =
        run_process({"/usr/bin/minisign", "-V", "-p", pub.string(), "-m", (tmp.path() / "message").string()});
    EXPECT_EQ(checked.exit_status, 0) << checked.output;

    // The tool's, with our key file, checked by us.
    write_file(tmp.path() / "password", "s3cret\n");
    // The shell is there only to feed the password file to standard input. The paths arrive as
    // "$1" to "$4", with "sh" as $0, so they need no quoting of their own, and exec makes the exit
    // status the tool's. The plain key needs no password, so one command serves both rounds.
    testing::ProcessOutcome signed_by_tool = run_process(
        {"/bin/sh", "-c", "exec /usr/bin/minisign -S -s \"$1\" -m \"$2\" -x \"$3\" -t 'timestamp:7 expires:8' < \"$4\"",
         "sh", key.string(), (tmp.path() / "message").string(), (tmp.path() / "tool.minisig").string(),
         (tmp.path() / "password").string()});
    ASSERT_EQ(signed_by_tool.exit_status, 0) << signed_by_tool.output;
    const MinisignSignature sig = parse_signature(slurp(tmp.path() / "tool.minisig"));
    verify_minisign(parse_public_key(slurp(pub)), sig, slurp(tmp.path() / "message"));
    EXPECT_EQ(sig.trusted_comment, "timestamp:7 expires:8");

    // Our key file read back.
    EXPECT_EQ(unlock_secret_key(parse_secret_key_file(slurp(key)), password).secret_key, pair.secret_key);
    // A wrong or absent password must end in an error and never in a key that merely looks usable.
    if (with_password) {
      EXPECT_THROW(unlock_secret_key(parse_secret_key_file(slurp(key)), std::string("wrong")), LauncherError);
      EXPECT_THROW(unlock_secret_key(parse_secret_key_file(slurp(key)), std::nullopt), LauncherError);
    }
  }
}

// minisign 0.11 writes an unencrypted (-W) key with an all-zero checksum: it is accepted when its
// public half matches its seed, and a damaged one is still refused.
TEST(Minisign, UnencryptedKeysOfTheMinisignToolUnlock) {
  if (access("/usr/bin/minisign", X_OK) != 0) GTEST_SKIP() << "minisign is not installed";
  testing::TempDir tmp;
  const fs::path key = tmp.path() / "tool.key";
  const fs::path pub = tmp.path() / "tool.pub";
  // The fresh temporary directory matters: the tool refuses to generate a key over an existing
  // secret key file.
  testing::ProcessOutcome made = run_process({"/usr/bin/minisign", "-G", "-W", "-p", pub.string(), "-s", key.string()});
  ASSERT_EQ(made.exit_status, 0) << made.output;
  const MinisignSecretKeyFile file = parse_secret_key_file(slurp(key));
  // Fatal, because the unlocking below passes no password and is meant for a plain key.
  ASSERT_FALSE(file.encrypted());
  const MinisignKeyPair pair = unlock_secret_key(file, std::nullopt);
  // The public half taken from the secret key file must equal the one the tool wrote to its
  // separate public key file.
  EXPECT_EQ(pair.public_key.key, parse_public_key(slurp(pub)).key);
  const std::string message = "{\"version\": \"1.0.70\"}\n";
  verify_minisign(parse_public_key(slurp(pub)), sign_minisign(pair, message, "timestamp:1 expires:2", "x"), message);

  MinisignSecretKeyFile damaged = file;
  // The secret key starts after the 8 id bytes and is a 32-byte seed followed by the 32-byte
  // public key, so offset 40 is byte 8 of the public half. Flipping one bit always changes it, and
  // with the zero checksum only the comparison with the seed can notice.
  damaged.keynum_sk[MINISIGN_KEY_ID_BYTES + 40] ^= 1;  // a byte of the public half
  try {
    unlock_secret_key(damaged, std::nullopt);
    FAIL() << "a damaged key unlocked";
  } catch (const LauncherError& e) {
    EXPECT_STREQ(e.what(), "damaged secret key");
  }
}

}  // namespace
}  // namespace brellium
