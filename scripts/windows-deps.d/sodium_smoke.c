/* libsodium (static): an Ed25519 detached signature verifies, a changed message does not. */
#include <sodium.h>
#include <stdio.h>

/* Signs a message with a fresh key pair and exits with 0 only if the signature verifies and then
   fails for the altered message. */
int main(void) {
  if (sodium_init() < 0) return 1;
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  unsigned char sig[crypto_sign_BYTES];
  unsigned char msg[] = "version 1.0.68";
  crypto_sign_keypair(pk, sk);
  crypto_sign_detached(sig, NULL, msg, sizeof msg, sk);
  int good = crypto_sign_verify_detached(sig, msg, sizeof msg, pk) == 0;
  /* Flipping the lowest bit turns the first letter from v into w, the smallest possible change. */
  msg[0] ^= 1;
  int bad = crypto_sign_verify_detached(sig, msg, sizeof msg, pk) != 0;
  printf("libsodium %s: good signature %s, changed message %s\n", sodium_version_string(),
         good ? "accepted" : "REJECTED", bad ? "rejected" : "ACCEPTED");
  puts(good && bad ? "sodium smoke ok" : "sodium smoke FAILED");
  return good && bad ? 0 : 1;
}
