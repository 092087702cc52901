// minisign's file formats: public keys, secret keys and detached signatures, read and written
// byte for byte the way Debian's `minisign` tool reads and writes them, so an administrator can
// sign and check with either tool.
//
//   public key file     "untrusted comment: <text>\n" + base64("Ed" | key id (8) | Ed25519 key (32)) + "\n"
//   signature file      "untrusted comment: <text>\n" + base64(alg (2) | key id (8) | signature (64)) + "\n"
//                       "trusted comment: <text>\n" + base64(global signature (64)) + "\n"
//   secret key file     "untrusted comment: <text>\n" + base64(the 158 bytes of SecretKeyFile) + "\n"
//
// The signature algorithm "Ed" signs the message itself, "ED" its BLAKE2b-512 digest (minisign's
// default). The global signature covers signature (64) | trusted comment text, so the trusted
// comment cannot be changed without the key. Key ids are shown as minisign shows them: the
// 8 bytes read as a little-endian number in 16 upper-case hexadecimal digits.
//
// Parsing never touches a cryptographic library; every malformed input throws LauncherError with
// a text that says what is wrong.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brellium {

inline constexpr std::size_t MINISIGN_KEY_ID_BYTES = 8;
inline constexpr std::size_t MINISIGN_PUBLIC_KEY_BYTES = 32;
inline constexpr std::size_t MINISIGN_SECRET_KEY_BYTES = 64;
inline constexpr std::size_t MINISIGN_SIGNATURE_BYTES = 64;
inline constexpr std::size_t MINISIGN_SALT_BYTES = 32;
inline constexpr std::size_t MINISIGN_CHECKSUM_BYTES = 32;
// Key id, secret key and checksum: the part of a secret key file that a password encrypts.
inline constexpr std::size_t MINISIGN_KEYNUM_SK_BYTES =
    MINISIGN_KEY_ID_BYTES + MINISIGN_SECRET_KEY_BYTES + MINISIGN_CHECKSUM_BYTES;
// Largest signature file the parser accepts (a longer one is malformed).
inline constexpr std::size_t MINISIGN_SIGNATURE_FILE_LIMIT = 8192;
// Most signatures one signature file may hold (one per signing key during a key rotation).
inline constexpr std::size_t MINISIGN_SIGNATURES_LIMIT = 8;

using MinisignKeyId = std::array<unsigned char, MINISIGN_KEY_ID_BYTES>;

struct MinisignPublicKey {
  MinisignKeyId key_id{};
  std::array<unsigned char, MINISIGN_PUBLIC_KEY_BYTES> key{};
};

struct MinisignSignature {
  bool prehashed = true;  // "ED" (BLAKE2b-512 of the message) or "Ed" (the message itself)
  MinisignKeyId key_id{};
  std::array<unsigned char, MINISIGN_SIGNATURE_BYTES> signature{};
  std::string untrusted_comment;
  std::string trusted_comment;
  std::array<unsigned char, MINISIGN_SIGNATURE_BYTES> global_signature{};
};

// The decoded secret key file. `keynum_sk` is key id | secret key | checksum, encrypted when
// `kdf` is "Sc" (scrypt) and plain when it is two zero bytes.
struct MinisignSecretKeyFile {
  std::array<unsigned char, 2> kdf{};
  std::array<unsigned char, MINISIGN_SALT_BYTES> salt{};
  std::uint64_t opslimit = 0;
  std::uint64_t memlimit = 0;
  std::array<unsigned char, MINISIGN_KEYNUM_SK_BYTES> keynum_sk{};
  std::string untrusted_comment;

  bool encrypted() const { return kdf[0] == 'S' && kdf[1] == 'c'; }
};

// Standard base64 with padding (RFC 4648, section 4). decode throws LauncherError
// "invalid base64" on any other character, a missing or misplaced pad, or non-zero spare bits.
std::string base64_encode(std::string_view bytes);
std::string base64_decode(std::string_view text);

// A public key given either as minisign's base64 line alone or as the whole public key file
// (untrusted comment line first). Surrounding white space is ignored.
MinisignPublicKey parse_public_key(std::string_view text);
// The public key file's text, or only its base64 line.
std::string format_public_key_file(const MinisignPublicKey& key);
std::string public_key_base64(const MinisignPublicKey& key);

// A signature file. Lines may end in LF or CR LF; the final line feed is optional.
MinisignSignature parse_signature(std::string_view text);
// A signature file holding one or more signatures of the same data, one after another (four
// lines each, at most MINISIGN_SIGNATURES_LIMIT): what the publisher writes when it signs with
// several keys. The minisign tool reads the first one.
std::vector<MinisignSignature> parse_signatures(std::string_view text);
std::string format_signature(const MinisignSignature& signature);

MinisignSecretKeyFile parse_secret_key_file(std::string_view text);
std::string format_secret_key_file(const MinisignSecretKeyFile& file);

// "DDA785BD830E0266": the key id the way minisign prints it.
std::string key_id_text(const MinisignKeyId& id);

}  // namespace brellium
