/*
 * Converts minisign public keys, signatures and secret key files between their text form and
 * structs. Parsing splits the text into lines, checks the comment prefixes, decodes the base64 to
 * an exact length and then copies the fields out at a running offset; formatting appends the same
 * fields in the same order. Malformed input throws LauncherError. Only the format is judged here:
 * no signature is verified and no secret key is decrypted, so callers do that with the returned
 * fields.
 */
#include "launcher/signing/minisign.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "launcher/base/errors.h"

namespace brellium {

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// The trailing space belongs to both prefixes, so a line without it is rejected.
const std::string_view kUntrusted = "untrusted comment: ";
const std::string_view kTrusted = "trusted comment: ";

// Returns -1 for anything outside the alphabet, '=' included; base64_decode handles valid pads
// before it calls this.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The lines of `text` without their line ends (LF or CR LF). A final line feed ends the last line
// rather than starting an empty one.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into `text`, which must outlive them. "a\r\nb\n" gives "a" and "b", while
  // "a\n\n" gives "a" and an empty line.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Text of nothing but blanks gives an empty view; the early return also keeps npos out of the
// arithmetic below.
std::string_view trim(std::string_view s) {
  const char* space = " \t\r\n";
  std::size_t first = s.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(space) - first + 1);
}

// Returns what follows the prefix, which may be empty. `what` names the line in the error message.
std::string_view comment_of(std::string_view line, std::string_view prefix, const char* what) {
  if (line.substr(0, prefix.size()) != prefix) {
    throw LauncherError(std::string(what) + " does not start with \"" + std::string(prefix) + "\"");
  }
  return line.substr(prefix.size());
}

// Decodes `line` and requires exactly `size` bytes.
std::string decode_exact(std::string_view line, std::size_t size, const char* what) {
  // This length check is what allows the callers to index the result and run take on it without
  // further bounds checks.
  std::string bytes = base64_decode(line);
  if (bytes.size() != size) {
    throw LauncherError(std::string(what) + " has " + std::to_string(bytes.size()) + " bytes instead of " +
                        std::to_string(size));
  }
  return bytes;
}

// Copies the next N bytes and moves `at` past them, so the order of the calls is the file layout.
// There is no bounds check: the caller must have fixed the total length with decode_exact.
template <std::size_t N>
void take(std::array<unsigned char, N>& out, const std::string& bytes, std::size_t& at) {
  std::memcpy(out.data(), bytes.data() + at, N);
  at += N;
}

// Reads a little-endian number starting from its highest byte: 02 01 followed by six zero bytes
// gives 258. The cast to unsigned char stops bytes from 0x80 up from being sign-extended into the
// value.
std::uint64_t take_le64(const std::string& bytes, std::size_t& at) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  at += 8;
  return value;
}

template <std::size_t N>
void put(std::string& out, const std::array<unsigned char, N>& bytes) {
  out.append(reinterpret_cast<const char*>(bytes.data()), N);
}

// Inverse of take_le64: 258 is written as 02 01 and six zero bytes.
void put_le64(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// A line break inside a comment would shift the lines after it, and the parsers find each part by
// its line position.
void require_one_line(const std::string& comment, const char* what) {
  if (comment.find_first_of("\r\n") != std::string::npos)
    throw LauncherError(std::string(what) + " holds a line break");
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups of four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One leftover byte fills two characters and two leftover bytes fill three, with '=' completing
  // the group: "f" becomes "Zg==" and "fo" becomes "Zm8=".
  if (bytes.size() - i == 1) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (bytes.size() - i == 2) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Strict decoder: the length must be a multiple of four, and blanks or line breaks are refused, so
// callers trim first where they tolerate them. Empty text decodes to an empty string.
std::string base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) throw LauncherError("invalid base64");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pads = 0;
    int v[4];
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      // A pad is accepted only in the last two places of the last group; anywhere else '=' reaches
      // base64_value and is refused as an unknown character.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pads;
        continue;
      }
      if (pads > 0) throw LauncherError("invalid base64");  // a character after a pad
      v[k] = base64_value(c);
      if (v[k] < 0) throw LauncherError("invalid base64");
    }
    // "Zg==" gives 0x660000, the single byte 0x66. "Zh==" gives 0x661000, whose leftover bits are
    // not zero, so it is refused below.
    unsigned bits = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>((bits >> 16) & 0xff);
    if (pads < 2) out += static_cast<char>((bits >> 8) & 0xff);
    if (pads < 1) out += static_cast<char>(bits & 0xff);
    // The bits below the last whole byte must be zero: one text per byte string.
    if ((pads == 1 && (bits & 0xff) != 0) || (pads == 2 && (bits & 0xffff) != 0)) throw LauncherError("invalid base64");
  }
  return out;
}

// Prints the bytes from last to first, because the id is stored little-endian and shown as a
// number: an id whose first byte is 0x01 ends in "01".
std::string key_id_text(const MinisignKeyId& id) {
  static const char hex[] = "0123456789ABCDEF";
  std::string text;
  for (int i = MINISIGN_KEY_ID_BYTES - 1; i >= 0; --i) {
    text += hex[id[i] >> 4];
    text += hex[id[i] & 15];
  }
  return text;
}

// Accepts the bare base64 line or the two-line file with its comment. The outer trim removes blank
// lines around the key before the lines are counted.
MinisignPublicKey parse_public_key(std::string_view text) {
  std::vector<std::string_view> lines = split_lines(trim(text));
  if (lines.empty()) throw LauncherError("public key is empty");
  if (lines.size() > 2) throw LauncherError("public key has more than two lines");
  // Called only for its prefix check; the comment itself is dropped.
  if (lines.size() == 2) comment_of(lines[0], kUntrusted, "public key's first line");
  std::string bytes =
      decode_exact(trim(lines.back()), 2 + MINISIGN_KEY_ID_BYTES + MINISIGN_PUBLIC_KEY_BYTES, "public key");
  if (bytes[0] != 'E' || bytes[1] != 'd') throw LauncherError("public key is not an Ed25519 key");
  MinisignPublicKey key;
  std::size_t at = 2;
  take(key.key_id, bytes, at);
  take(key.key, bytes, at);
  return key;
}

// Gives the one-line form that parse_public_key also accepts.
std::string public_key_base64(const MinisignPublicKey& key) {
  std::string bytes = "Ed";
  put(bytes, key.key_id);
  put(bytes, key.key);
  return base64_encode(bytes);
}

// The key id in the comment is for human readers; parse_public_key takes the id from the base64
// and does not compare the two.
std::string format_public_key_file(const MinisignPublicKey& key) {
  return std::string(kUntrusted) + "minisign public key " + key_id_text(key.key_id) + "\n" + public_key_base64(key) +
         "\n";
}

namespace {

// One signature from its four lines.
MinisignSignature signature_from_lines(const std::string_view* lines) {
  // `lines` must point to at least four entries; both callers check the count first.
  MinisignSignature sig;
  sig.untrusted_comment = comment_of(lines[0], kUntrusted, "signature's first line");
  std::string bytes = decode_exact(lines[1], 2 + MINISIGN_KEY_ID_BYTES + MINISIGN_SIGNATURE_BYTES, "signature");
  // The two algorithm tags differ only in the case of the second letter. The flag tells a verifier
  // whether the signature was made over a hash of the data or over the data itself.
  if (bytes[0] == 'E' && bytes[1] == 'D') {
    sig.prehashed = true;
  } else if (bytes[0] == 'E' && bytes[1] == 'd') {
    sig.prehashed = false;
  } else {
    throw LauncherError("signature algorithm is neither Ed nor ED");
  }
  std::size_t at = 2;
  take(sig.key_id, bytes, at);
  take(sig.signature, bytes, at);
  // Kept untrimmed, since the global signature covers this comment and a changed blank would make
  // it fail to verify.
  sig.trusted_comment = comment_of(lines[2], kTrusted, "signature's third line");
  std::string global = decode_exact(lines[3], MINISIGN_SIGNATURE_BYTES, "global signature");
  // The global signature sits in its own buffer, so the offset starts again.
  at = 0;
  take(sig.global_signature, global, at);
  return sig;
}

std::vector<std::string_view> signature_file_lines(std::string_view text) {
  // Checked before splitting, so the number of lines stays bounded too.
  if (text.size() > MINISIGN_SIGNATURE_FILE_LIMIT) {
    throw LauncherError("signature file is larger than " + std::to_string(MINISIGN_SIGNATURE_FILE_LIMIT) + " bytes");
  }
  return split_lines(text);
}

}  // namespace

MinisignSignature parse_signature(std::string_view text) {
  std::vector<std::string_view> lines = signature_file_lines(text);
  // The text is not trimmed, so an extra blank line at the end makes five lines and is refused; a
  // single final line feed is fine.
  if (lines.size() != 4) throw LauncherError("signature file does not have four lines");
  return signature_from_lines(lines.data());
}

// Reads signatures stored one after another: eight lines give two, six lines are refused. One
// malformed signature makes the whole call throw, so no partial list is returned.
std::vector<MinisignSignature> parse_signatures(std::string_view text) {
  std::vector<std::string_view> lines = signature_file_lines(text);
  if (lines.empty() || lines.size() % 4 != 0)
    throw LauncherError("signature file does not have four lines per signature");
  if (lines.size() / 4 > MINISIGN_SIGNATURES_LIMIT) {
    throw LauncherError("signature file holds more than " + std::to_string(MINISIGN_SIGNATURES_LIMIT) + " signatures");
  }
  std::vector<MinisignSignature> signatures;
  for (std::size_t i = 0; i < lines.size(); i += 4) signatures.push_back(signature_from_lines(lines.data() + i));
  return signatures;
}

// Writes the four lines that parse_signature reads. The comments are checked first, before any
// output is built.
std::string format_signature(const MinisignSignature& sig) {
  require_one_line(sig.untrusted_comment, "untrusted comment");
  require_one_line(sig.trusted_comment, "trusted comment");
  std::string bytes = sig.prehashed ? "ED" : "Ed";
  put(bytes, sig.key_id);
  put(bytes, sig.signature);
  std::string global;
  put(global, sig.global_signature);
  return std::string(kUntrusted) + sig.untrusted_comment + "\n" + base64_encode(bytes) + "\n" + std::string(kTrusted) +
         sig.trusted_comment + "\n" + base64_encode(global) + "\n";
}

// The fixed sizes add up to the decoded layout: 6 bytes for three two-byte tags (algorithm, key
// derivation, checksum), the salt, 16 bytes for two 64-bit limits, then the key block.
MinisignSecretKeyFile parse_secret_key_file(std::string_view text) {
  std::vector<std::string_view> lines = split_lines(trim(text));
  if (lines.size() != 2) throw LauncherError("secret key file does not have two lines");
  MinisignSecretKeyFile file;
  file.untrusted_comment = comment_of(lines[0], kUntrusted, "secret key's first line");
  std::string bytes =
      decode_exact(trim(lines[1]), 6 + MINISIGN_SALT_BYTES + 16 + MINISIGN_KEYNUM_SK_BYTES, "secret key");
  if (bytes[0] != 'E' || bytes[1] != 'd') throw LauncherError("secret key is not an Ed25519 key");
  std::size_t at = 2;
  take(file.kdf, bytes, at);
  // Two zero bytes mean that no key derivation is used; any other value must be the one that
  // encrypted() recognizes.
  const bool plain = file.kdf[0] == 0 && file.kdf[1] == 0;
  if (!plain && !file.encrypted()) throw LauncherError("secret key uses an unknown key derivation");
  if (bytes[at] != 'B' || bytes[at + 1] != '2') throw LauncherError("secret key uses an unknown checksum");
  at += 2;
  take(file.salt, bytes, at);
  file.opslimit = take_le64(bytes, at);
  file.memlimit = take_le64(bytes, at);
  // Copied as stored, so for an encrypted file the block is still encrypted when it is returned.
  take(file.keynum_sk, bytes, at);
  return file;
}

// Appends the fields in the order parse_secret_key_file takes them. The key block is written as
// given, so the caller must already have encrypted it if `kdf` says so.
std::string format_secret_key_file(const MinisignSecretKeyFile& file) {
  require_one_line(file.untrusted_comment, "untrusted comment");
  std::string bytes = "Ed";
  put(bytes, file.kdf);
  bytes += "B2";
  put(bytes, file.salt);
  put_le64(bytes, file.opslimit);
  put_le64(bytes, file.memlimit);
  put(bytes, file.keynum_sk);
  return std::string(kUntrusted) + file.untrusted_comment + "\n" + base64_encode(bytes) + "\n";
}

}  // namespace brellium
