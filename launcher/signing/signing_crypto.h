// Ed25519 signatures in minisign's scheme, through libsodium (bound at its first use on POSIX
// systems, see launcher/lazy_link/): verifying for the launcher, key generation, secret-key
// protection and signing for the publisher.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "launcher/signing/minisign.h"

namespace brellium {

// scrypt limits of a password-protected secret key: minisign's own ("sensitive") values, so
// keys are interchangeable with the minisign tool.
inline constexpr std::uint64_t MINISIGN_SCRYPT_OPSLIMIT = 33554432;
inline constexpr std::uint64_t MINISIGN_SCRYPT_MEMLIMIT = 1073741824;

struct MinisignKeyPair {
  MinisignPublicKey public_key;
  std::array<unsigned char, MINISIGN_SECRET_KEY_BYTES> secret_key{};  // libsodium's seed | public key
};

// Checks that `signature` was made by `key` over `message` and that its global signature covers
// its trusted comment. Throws LauncherError naming the reason: another key's id, a signature that
// does not match the data, or a trusted comment that does not match its signature.
void verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature, std::string_view message);

// A fresh key pair with a random key id.
MinisignKeyPair generate_key_pair();

// A prehashed ("ED") signature of `message` with the given comments (each one line).
MinisignSignature sign_minisign(const MinisignKeyPair& pair, std::string_view message,
                                const std::string& trusted_comment, const std::string& untrusted_comment);

// The secret key file of `pair`: scrypt-encrypted with `password` as minisign does it, or plain
// (minisign's -W form) without one. The scrypt limits are stored in the file (tests pass smaller
// ones to save time).
MinisignSecretKeyFile protect_secret_key(const MinisignKeyPair& pair, const std::optional<std::string>& password,
                                         std::uint64_t opslimit = MINISIGN_SCRYPT_OPSLIMIT,
                                         std::uint64_t memlimit = MINISIGN_SCRYPT_MEMLIMIT);

// The key pair in a secret key file, decrypted with `password` when the file is encrypted.
// LauncherError "the secret key is encrypted: a password is needed", "wrong password or damaged
// secret key" (the checksum does not match) or, for an unencrypted key, "damaged secret key". An
// unencrypted key with an all-zero checksum (minisign 0.11's -W form) is accepted when its public
// half is the one its seed gives.
MinisignKeyPair unlock_secret_key(const MinisignSecretKeyFile& file, const std::optional<std::string>& password);

// `size` bytes from the system's random source (libsodium's randombytes). LauncherError when the
// library cannot start.
void random_bytes(unsigned char* out, std::size_t size);

// SHA-256 of `data`.
std::array<unsigned char, 32> sha256_bytes(std::string_view data);

}  // namespace brellium
