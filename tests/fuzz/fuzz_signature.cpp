// The minisign readers the launcher applies to what a server sends: the signature file, its
// trusted comment, and the whole check of a signed version response against a fixed key.
// Properties: only LauncherError comes out; a parsed signature written out and read again gives
// the same fields; the check never accepts (the input cannot carry a valid signature of the fixed
// key), and its failures are the four documented texts.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/base/errors.h"
#include "launcher/signing/minisign.h"
#include "launcher/signing/signed_response.h"
#include "tests/fuzz/fuzz_support.h"

using namespace brellium;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const MinisignPublicKey key = parse_public_key("RWRmAg6DvYWn3dFiAbbZ8WML7ALUyFFkLSMb63iI5HhVuqj1NsrKmyvN");
  const std::string text(reinterpret_cast<const char*>(data), size);

  try {
    parse_public_key(text);
  } catch (const LauncherError&) {
  }

  try {
    const std::vector<MinisignSignature> signatures = parse_signatures(text);
    FUZZ_CHECK(!signatures.empty() && signatures.size() <= MINISIGN_SIGNATURES_LIMIT);
  } catch (const LauncherError&) {
  }

  try {
    const MinisignSignature sig = parse_signature(text);
    FUZZ_CHECK(sig.untrusted_comment.find('\n') == std::string::npos);
    FUZZ_CHECK(sig.trusted_comment.find('\n') == std::string::npos);
    bool one_line =
        sig.untrusted_comment.find('\r') == std::string::npos && sig.trusted_comment.find('\r') == std::string::npos;
    if (one_line) {
      const MinisignSignature again = parse_signature(format_signature(sig));
      FUZZ_CHECK(again.prehashed == sig.prehashed);
      FUZZ_CHECK(again.key_id == sig.key_id);
      FUZZ_CHECK(again.signature == sig.signature);
      FUZZ_CHECK(again.global_signature == sig.global_signature);
      FUZZ_CHECK(again.untrusted_comment == sig.untrusted_comment);
      FUZZ_CHECK(again.trusted_comment == sig.trusted_comment);
    }
    try {
      const TrustedComment fields = parse_trusted_comment(sig.trusted_comment);
      FUZZ_CHECK(fields.timestamp >= 0 && fields.expires >= 0);
    } catch (const LauncherError&) {
    }
  } catch (const LauncherError&) {
  }

  try {
    check_signed_response({key}, "{\"version\": \"1.0.70\"}\n", text, 1000, 0, "stable");
    FUZZ_CHECK(false && "a signature the fuzzer made was accepted");
  } catch (const LauncherError& e) {
    const std::string_view what = e.what();
    FUZZ_CHECK(what == SIGNATURE_MISSING || what == SIGNATURE_INVALID || what == SIGNATURE_OLDER ||
               what == SIGNATURE_EXPIRED);
  }
  return 0;
}
