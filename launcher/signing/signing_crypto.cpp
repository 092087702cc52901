/*
 * Signs, verifies and stores keys in minisign's format by driving libsodium. Signing and verifying
 * are mirror images: both hash the message with the same helper and both build the second signed
 * text as signature bytes followed by the trusted comment, so a change to one needs the same
 * change in the other. Protecting and unlocking a secret key likewise share one byte layout, one
 * checksum and one XOR step. No state is kept between calls, but the library has to be started
 * before its first use, so each public function does that itself.
 */
#include "launcher/signing/signing_crypto.h"

#include <sodium.h>

#include <cstring>
#include <string>

#include "launcher/base/errors.h"

namespace brellium {

namespace {

// sodium_init gives 0 the first time and 1 when the library is already running, so calling this
// repeatedly is fine and only a negative result is an error.
void start_sodium() {
  if (sodium_init() < 0) throw LauncherError("cannot initialise the signature library");
}

// Only a view of the same memory, without a copy. The result is valid as long as the text behind
// it.
const unsigned char* bytes_of(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

// BLAKE2b-512 of `message`: what a prehashed ("ED") signature signs.
std::array<unsigned char, 64> prehash(std::string_view message) {
  std::array<unsigned char, 64> digest{};
  // The null key of length 0 selects plain, unkeyed hashing, and the output size passed in makes
  // it 64 bytes.
  crypto_generichash(digest.data(), digest.size(), bytes_of(message), message.size(), nullptr, 0);
  return digest;
}

// BLAKE2b-256 of "Ed" | key id | secret key: the checksum minisign keeps in a secret key file.
std::array<unsigned char, MINISIGN_CHECKSUM_BYTES> key_checksum(const MinisignKeyId& id,
                                                                const unsigned char* secret_key) {
  unsigned char input[2 + MINISIGN_KEY_ID_BYTES + MINISIGN_SECRET_KEY_BYTES];
  input[0] = 'E';
  input[1] = 'd';
  std::memcpy(input + 2, id.data(), id.size());
  std::memcpy(input + 2 + id.size(), secret_key, MINISIGN_SECRET_KEY_BYTES);
  std::array<unsigned char, MINISIGN_CHECKSUM_BYTES> checksum{};
  crypto_generichash(checksum.data(), checksum.size(), input, sizeof input, nullptr, 0);
  // The buffer held a copy of the secret key. sodium_memzero is used because a compiler may drop
  // an ordinary memset on memory that is not read again.
  sodium_memzero(input, sizeof input);
  return checksum;
}

// The key stream that encrypts key id | secret key | checksum in a protected key file.
void xor_with_password_stream(MinisignSecretKeyFile& file, const std::string& password) {
  std::array<unsigned char, MINISIGN_KEYNUM_SK_BYTES> stream{};
  if (crypto_pwhash_scryptsalsa208sha256(stream.data(), stream.size(), password.data(), password.size(),
                                         file.salt.data(), file.opslimit, static_cast<size_t>(file.memlimit)) != 0) {
    // Thrown before any byte of the file has been changed. With the default memory limit the
    // derivation may need about 1 GiB.
    throw LauncherError("cannot derive the key from the password (out of memory?)");
  }
  for (std::size_t i = 0; i < stream.size(); ++i) file.keynum_sk[i] ^= stream[i];
  sodium_memzero(stream.data(), stream.size());
}

}  // namespace

void verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature, std::string_view message) {
  // Compared first, so that a signature by another key gets a message with both ids instead of a
  // plain mismatch.
  if (signature.key_id != key.key_id) {
    throw LauncherError("signature was made with key " + key_id_text(signature.key_id) + ", not with key " +
                        key_id_text(key.key_id));
  }
  start_sodium();
  int rc;
  // The flag decides what was signed: the 64-byte digest, or the message itself in the older form.
  if (signature.prehashed) {
    const auto digest = prehash(message);
    rc = crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(), key.key.data());
  } else {
    rc = crypto_sign_verify_detached(signature.signature.data(), bytes_of(message), message.size(), key.key.data());
  }
  if (rc != 0) throw LauncherError("signature does not match the data");
  // The second signature covers the first signature and then the comment. This ties the comment to
  // this one signature, so it cannot be edited or moved to another.
  std::string global(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
  global += signature.trusted_comment;
  if (crypto_sign_verify_detached(signature.global_signature.data(), bytes_of(global), global.size(), key.key.data()) !=
      0) {
    throw LauncherError("trusted comment does not match its signature");
  }
}

MinisignKeyPair generate_key_pair() {
  start_sodium();
  MinisignKeyPair pair;
  crypto_sign_keypair(pair.public_key.key.data(), pair.secret_key.data());
  // The id is random and not derived from the key, so it has to be stored wherever the key is.
  randombytes_buf(pair.public_key.key_id.data(), pair.public_key.key_id.size());
  return pair;
}

MinisignSignature sign_minisign(const MinisignKeyPair& pair, std::string_view message,
                                const std::string& trusted_comment, const std::string& untrusted_comment) {
  start_sodium();
  MinisignSignature sig;
  sig.prehashed = true;
  sig.key_id = pair.public_key.key_id;
  sig.trusted_comment = trusted_comment;
  // Neither signature covers this text, so nothing may be decided by it.
  sig.untrusted_comment = untrusted_comment;
  const auto digest = prehash(message);
  // The length output is null because a detached Ed25519 signature always has 64 bytes.
  crypto_sign_detached(sig.signature.data(), nullptr, digest.data(), digest.size(), pair.secret_key.data());
  std::string global(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  global += trusted_comment;
  crypto_sign_detached(sig.global_signature.data(), nullptr, bytes_of(global), global.size(), pair.secret_key.data());
  return sig;
}

MinisignSecretKeyFile protect_secret_key(const MinisignKeyPair& pair, const std::optional<std::string>& password,
                                         std::uint64_t opslimit, std::uint64_t memlimit) {
  start_sodium();
  MinisignSecretKeyFile file;
  std::memcpy(file.keynum_sk.data(), pair.public_key.key_id.data(), MINISIGN_KEY_ID_BYTES);
  std::memcpy(file.keynum_sk.data() + MINISIGN_KEY_ID_BYTES, pair.secret_key.data(), MINISIGN_SECRET_KEY_BYTES);
  // Computed over the plain key before any encryption. This is what later lets unlock_secret_key
  // notice a wrong password.
  const auto checksum = key_checksum(pair.public_key.key_id, pair.secret_key.data());
  std::memcpy(file.keynum_sk.data() + MINISIGN_KEY_ID_BYTES + MINISIGN_SECRET_KEY_BYTES, checksum.data(),
              checksum.size());
  // Tests whether a password was given, not whether it has any characters: an empty string still
  // encrypts.
  if (password) {
    file.kdf = {'S', 'c'};
    // A new salt for each file, so the same password gives a different stream every time.
    randombytes_buf(file.salt.data(), file.salt.size());
    file.opslimit = opslimit;
    file.memlimit = memlimit;
    xor_with_password_stream(file, *password);
    file.untrusted_comment = "minisign encrypted secret key";
  } else {
    file.untrusted_comment = "minisign secret key (not encrypted)";
  }
  return file;
}

MinisignKeyPair unlock_secret_key(const MinisignSecretKeyFile& file, const std::optional<std::string>& password) {
  start_sodium();
  // Decryption changes the bytes in place, so it works on a copy and the caller's file stays as it
  // was.
  MinisignSecretKeyFile plain = file;
  if (file.encrypted()) {
    if (!password) throw LauncherError("the secret key is encrypted: a password is needed");
    // A wrong password is not noticed here. It only yields wrong bytes, which the checksum below
    // then rejects.
    xor_with_password_stream(plain, *password);
  }
  MinisignKeyPair pair;
  std::memcpy(pair.public_key.key_id.data(), plain.keynum_sk.data(), MINISIGN_KEY_ID_BYTES);
  std::memcpy(pair.secret_key.data(), plain.keynum_sk.data() + MINISIGN_KEY_ID_BYTES, MINISIGN_SECRET_KEY_BYTES);
  // Points into the working copy, so it must not be read after that copy is wiped below.
  const unsigned char* stored = plain.keynum_sk.data() + MINISIGN_KEY_ID_BYTES + MINISIGN_SECRET_KEY_BYTES;
  const auto checksum = key_checksum(pair.public_key.key_id, pair.secret_key.data());
  bool matches = std::memcmp(checksum.data(), stored, checksum.size()) == 0;
  // Limited to unencrypted files, so a wrong password can never reach this exception.
  if (!matches && !file.encrypted()) {
    // minisign 0.11 writes an all-zero checksum into an unencrypted (-W) key: such a key is
    // accepted when its public half is the one its seed gives.
    bool zero = true;
    for (std::size_t i = 0; i < MINISIGN_CHECKSUM_BYTES; ++i) zero = zero && stored[i] == 0;
    if (zero) {
      std::array<unsigned char, MINISIGN_PUBLIC_KEY_BYTES> derived{};
      std::array<unsigned char, MINISIGN_SECRET_KEY_BYTES> again{};
      // The first 32 bytes of the secret key are the seed. Deriving the pair again and comparing
      // all 64 bytes shows whether the stored public half belongs to it.
      crypto_sign_seed_keypair(derived.data(), again.data(), pair.secret_key.data());
      matches = std::memcmp(again.data(), pair.secret_key.data(), again.size()) == 0;
      sodium_memzero(again.data(), again.size());
    }
  }
  // Comes before the mismatch is reported, so the copy is wiped when the function throws as well.
  sodium_memzero(plain.keynum_sk.data(), plain.keynum_sk.size());
  if (!matches) {
    throw LauncherError(file.encrypted() ? "wrong password or damaged secret key" : "damaged secret key");
  }
  // The file holds no separate public key. It is taken from the secret key, which contains it.
  crypto_sign_ed25519_sk_to_pk(pair.public_key.key.data(), pair.secret_key.data());
  return pair;
}

void random_bytes(unsigned char* out, std::size_t size) {
  start_sodium();
  // The caller must provide room for all the bytes asked for.
  randombytes_buf(out, size);
}

std::array<unsigned char, 32> sha256_bytes(std::string_view data) {
  start_sodium();
  std::array<unsigned char, 32> digest{};
  crypto_hash_sha256(digest.data(), bytes_of(data), data.size());
  return digest;
}

}  // namespace brellium
