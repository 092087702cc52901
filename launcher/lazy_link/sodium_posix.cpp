// The launcher's calls into libsodium (Ed25519 signatures of version responses, BLAKE2b, the
// publisher's keys, the staged rollout's random identifier and SHA-256 place), bound at the first signature check (see
// lazy_library.h). A start whose client has no public key never loads it.
#include <stddef.h>
#include <stdint.h>

#include "launcher/base/errors.h"
#include "launcher/lazy_link/lazy_library.h"

#pragma GCC visibility push(hidden)
#include <sodium.h>
#pragma GCC visibility pop

#ifndef BRELLIUM_SODIUM_SONAME
// Can be replaced by the build; the number is libsodium's ABI version and must fit the included
// sodium.h.
#define BRELLIUM_SODIUM_SONAME "libsodium.so.23"
#endif

namespace {
// Failures to bind are thrown as LauncherError, not as the IoError or NetworkError of the
// neighbouring files.
brellium::LazyLibrary<brellium::LauncherError> sodium_library(BRELLIUM_SODIUM_SONAME, "the signature library");
}  // namespace

extern "C" {

// libsodium returns 0 at the first initialisation, 1 when it was already done and -1 on failure,
// so a caller must test for a negative value and not for non-zero.
int sodium_init(void) {
  BRELLIUM_LAZY_FORWARD(sodium_library, sodium_init);
  return real();
}

// Implemented here instead of forwarded, so wiping a buffer neither loads libsodium nor throws
// when it is missing. That lets clean-up code call it at any time.
void sodium_memzero(void* const pnt, const size_t len) {
  // Plain zeroing the compiler may not drop: the buffer is read back through a volatile pointer.
  volatile unsigned char* p = static_cast<volatile unsigned char*>(pnt);
  // Each store through the volatile pointer counts as an observable effect, even if the buffer is
  // never used again. With `len` 0 the pointer is not touched.
  for (size_t i = 0; i < len; ++i) p[i] = 0;
}

// For a hash without a key, `key` is null and `keylen` is 0.
int crypto_generichash(unsigned char* out, size_t outlen, const unsigned char* in, unsigned long long inlen,
                       const unsigned char* key, size_t keylen) {
  BRELLIUM_LAZY_FORWARD(sodium_library, crypto_generichash);
  return real(out, outlen, in, inlen, key, keylen);
}

// Returns 0 for a valid signature and -1 otherwise. A missing library throws, so it cannot be
// mistaken for either answer.
int crypto_sign_verify_detached(const unsigned char* sig, const unsigned char* m, unsigned long long mlen,
                                const unsigned char* pk) {
  BRELLIUM_LAZY_FORWARD(sodium_library, crypto_sign_verify_detached);
  return real(sig, m, mlen, pk);
}

int crypto_sign_detached(unsigned char* sig, unsigned long long* siglen_p, const unsigned char* m,
                         unsigned long long mlen, const unsigned char* sk) {
  BRELLIUM_LAZY_FORWARD(sodium_library, crypto_sign_detached);
  return real(sig, siglen_p, m, mlen, sk);
}

// Makes a new random pair at each call, whereas crypto_sign_seed_keypair below gives the same pair
// for the same seed.
int crypto_sign_keypair(unsigned char* pk, unsigned char* sk) {
  BRELLIUM_LAZY_FORWARD(sodium_library, crypto_sign_keypair);
  return real(pk, sk);
}

int crypto_sign_seed_keypair(unsigned char* pk, unsigned char* sk, const unsigned char* seed) {
  BRELLIUM_LAZY_FORWARD(sodium_library, crypto_sign_seed_keypair);
  return real(pk, sk, seed);
}

// Needs no seed: libsodium's Ed25519 secret key contains the public key.
int crypto_sign_ed25519_sk_to_pk(unsigned char* pk, const unsigned char* sk) {
  BRELLIUM_LAZY_FORWARD(sodium_library, crypto_sign_ed25519_sk_to_pk);
  return real(pk, sk);
}

int crypto_hash_sha256(unsigned char* out, const unsigned char* in, unsigned long long inlen) {
  BRELLIUM_LAZY_FORWARD(sodium_library, crypto_hash_sha256);
  return real(out, in, inlen);
}

// There is no result to test. If the library cannot be bound this throws, so it does not return
// with the buffer unfilled.
void randombytes_buf(void* const buf, const size_t size) {
  BRELLIUM_LAZY_FORWARD(sodium_library, randombytes_buf);
  real(buf, size);
}

// A non-zero result means that no key was derived, for instance because the memory asked for could
// not be had; `out` must not be used then.
int crypto_pwhash_scryptsalsa208sha256(unsigned char* const out, unsigned long long outlen, const char* const passwd,
                                       unsigned long long passwdlen, const unsigned char* const salt,
                                       unsigned long long opslimit, size_t memlimit) {
  BRELLIUM_LAZY_FORWARD(sodium_library, crypto_pwhash_scryptsalsa208sha256);
  return real(out, outlen, passwd, passwdlen, salt, opslimit, memlimit);
}

}  // extern "C"
