// The launcher's calls into OpenSSL's libcrypto (SHA-256 of downloaded packages), bound at the
// first digest (see lazy_library.h).
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "launcher/base/errors.h"
#include "launcher/lazy_link/lazy_library.h"

#pragma GCC visibility push(hidden)
#include <openssl/evp.h>
#pragma GCC visibility pop

#ifndef BRELLIUM_CRYPTO_SONAME
// Must agree with the major version of the OpenSSL headers used for the build, since decltype in
// the forwarding macro trusts their declarations.
#define BRELLIUM_CRYPTO_SONAME "libcrypto.so.3"
#endif

namespace {
// A missing library surfaces as IoError from whichever digest call comes first, normally
// EVP_MD_CTX_new.
brellium::LazyLibrary<brellium::IoError> crypto_library(BRELLIUM_CRYPTO_SONAME, "the digest library");
}  // namespace

extern "C" {

EVP_MD_CTX* EVP_MD_CTX_new(void) {
  BRELLIUM_LAZY_FORWARD(crypto_library, EVP_MD_CTX_new);
  return real();
}

void EVP_MD_CTX_free(EVP_MD_CTX* context) {
  // Returns before the lookup, so releasing a null context after a failed load does not attempt
  // the load a second time.
  if (!crypto_library.loaded()) return;
  BRELLIUM_LAZY_FORWARD(crypto_library, EVP_MD_CTX_free);
  real(context);
}

const EVP_MD* EVP_sha256(void) {
  BRELLIUM_LAZY_FORWARD(crypto_library, EVP_sha256);
  return real();
}

// The EVP digest calls return 1 for success and 0 for failure, the reverse of libarchive's zero
// for success.
int EVP_DigestInit_ex(EVP_MD_CTX* context, const EVP_MD* type, ENGINE* engine) {
  BRELLIUM_LAZY_FORWARD(crypto_library, EVP_DigestInit_ex);
  return real(context, type, engine);
}

int EVP_DigestUpdate(EVP_MD_CTX* context, const void* data, size_t count) {
  BRELLIUM_LAZY_FORWARD(crypto_library, EVP_DigestUpdate);
  return real(context, data, count);
}

// Ends the digest: the context needs a new EVP_DigestInit_ex before more data. For SHA-256 the
// output buffer must hold 32 bytes.
int EVP_DigestFinal_ex(EVP_MD_CTX* context, unsigned char* digest, unsigned int* size) {
  BRELLIUM_LAZY_FORWARD(crypto_library, EVP_DigestFinal_ex);
  return real(context, digest, size);
}

}  // extern "C"
