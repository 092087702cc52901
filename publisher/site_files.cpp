/*
 * Turns command-line options into passwords, key pairs and site paths, and makes the release part
 * of a signature file. Secret keys run from load_signing_keys, which pairs each with its password,
 * through load_secret_key, which unlocks it, to sign_response, which signs the response's exact
 * bytes. The caller writes the resulting text to signature_path_for(response_path(...)), so both
 * sides derive the location from the channel name alone. Nothing is kept between calls. Failures
 * to read or parse a file come out as a PublishError that names the option or file at fault.
 */
#include <chrono>
#include <ctime>
#include <iostream>
#include <system_error>

#include "launcher/base/errors.h"
#include "launcher/base/json_record.h"
#include "launcher/base/text.h"
#include "launcher/signing/minisign.h"
#include "launcher/signing/signed_response.h"
#include "publisher/publisher.h"

namespace brellium::publisher {

// When an option is repeated the last one wins; values() returns them all in the order given. An
// option that is absent or recorded without a value gives nullopt.
std::optional<std::string> Arguments::value(const std::string& name) const {
  auto it = options.find(name);
  if (it == options.end() || it->second.empty()) return std::nullopt;
  return it->second.back();
}

std::vector<std::string> Arguments::values(const std::string& name) const {
  auto it = options.find(name);
  return it == options.end() ? std::vector<std::string>{} : it->second;
}

std::string password_in(const std::string& file) {
  std::string text;
  try {
    text = read_file_bytes(file);
  } catch (const Failure& e) {
    throw PublishError("cannot read the password file: " + std::string(e.what()));
  }
  // Only the first line counts. Cutting at either \r or \n keeps a Windows line ending out of the
  // password: "abc\r\nnote" gives "abc". Spaces are kept as part of it.
  std::size_t end = text.find_first_of("\r\n");
  if (end != std::string::npos) text.resize(end);
  if (text.empty()) throw PublishError("the password file " + file + " holds no password");
  return text;
}

std::optional<std::string> password_from(const Arguments& arguments) {
  auto file = arguments.value("password-file");
  if (!file) return std::nullopt;
  return password_in(*file);
}

void require_signature_count(std::size_t signatures) {
  if (signatures > MINISIGN_SIGNATURES_LIMIT) {
    throw PublishError("the signature file would hold " + std::to_string(signatures) + " signatures, more than the " +
                       std::to_string(MINISIGN_SIGNATURES_LIMIT) +
                       " every client accepts: every client would refuse the response (give fewer --key options)");
  }
}

std::vector<MinisignKeyPair> load_signing_keys(const Arguments& arguments) {
  const std::vector<std::string> keys = arguments.values("key");
  const std::vector<std::string> passwords = arguments.values("password-file");
  // Passwords are matched to keys by position, so with several of them the counts must agree. None
  // at all is accepted here; load_secret_key then complains if a key turns out to be encrypted.
  if (passwords.size() > 1 && passwords.size() != keys.size()) {
    throw PublishError("give one --password-file for every --key, in the same order, or one for all");
  }
  // Checked before any key is read, so that a command with too many keys fails without unlocking
  // one of them.
  require_signature_count(keys.size());
  std::vector<MinisignKeyPair> pairs;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    std::optional<std::string> password;
    if (!passwords.empty()) password = password_in(passwords[passwords.size() == 1 ? 0 : i]);
    bool is_freshness_key = false;
    try {
      // The role is read from the file's untrusted comment, which needs no password, so a
      // freshness key is turned away before any key derivation.
      is_freshness_key =
          parse_secret_key_file(read_file_bytes(keys[i])).untrusted_comment == FRESHNESS_SECRET_KEY_COMMENT;
    } catch (const Failure&) {
      // load_secret_key says what is wrong with the file.
    }
    if (is_freshness_key) {
      throw PublishError("--key " + keys[i] +
                         " is a freshness key (keygen --freshness): it may only refresh, with --freshness-key");
    }
    MinisignKeyPair pair = load_secret_key(keys[i], password);
    // Compared by key id rather than by file name, so the same key given through two different
    // files is also refused.
    for (const auto& other : pairs) {
      if (other.public_key.key_id == pair.public_key.key_id) throw PublishError("--key " + keys[i] + " is given twice");
    }
    pairs.push_back(pair);
  }
  return pairs;
}

MinisignKeyPair load_secret_key(const fs::path& file, const std::optional<std::string>& password) {
  std::string text;
  try {
    text = read_file_bytes(file);
  } catch (const IoError& e) {
    throw PublishError("cannot read the secret key: " + std::string(e.what()));
  }
  // The text is tried as a public key first, only to give a helpful message for a mixed-up option.
  // Failing to parse here is the normal case and is ignored.
  bool is_public_key = false;
  try {
    parse_public_key(text);
    is_public_key = true;
  } catch (const LauncherError&) {
  }
  if (is_public_key) {
    throw PublishError("--key " + path_to_utf8(file) +
                       " is a public key: --key needs the secret key file (the one keygen wrote with --secret); a "
                       "public key goes to --public-key or into the client's version.json");
  }
  try {
    const MinisignSecretKeyFile key_file = parse_secret_key_file(text);
    if (key_file.encrypted() && !password) {
      throw PublishError(
          "secret key " + path_to_utf8(file) +
          " is encrypted: a password is needed; pass --password-file FILE (the password on its first line)");
    }
    if (key_file.encrypted())
      std::cerr << "deriving the key from the password… (" << path_to_utf8(file) << ")\n" << std::flush;
    return unlock_secret_key(key_file, password);
  } catch (const LauncherError& e) {
    throw PublishError("secret key " + path_to_utf8(file) + ": " + e.what());
  }
}

fs::path response_path(const fs::path& site, const std::string& channel) {
  // Path separators are outside the allowed set, and "." and ".." are refused apart because the
  // dot itself is allowed. The name therefore stays a single path component.
  if (channel.empty() ||
      channel.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-") !=
          std::string::npos ||
      channel == "." || channel == "..") {
    throw PublishError("channel name \"" + channel + "\" is not usable: use letters, digits, \".\", \"_\" and \"-\"");
  }
  // The stable channel has no suffix: "stable" gives api/app/version, "beta" gives
  // api/app/version-beta.
  return site / "api" / "app" / (channel == "stable" ? std::string("version") : "version-" + channel);
}

fs::path staged_response_path(const fs::path& site, const std::string& channel) {
  // Taking the file name from response_path applies the same channel check and keeps the staged
  // name equal to the live one.
  return site / "api" / "app" / "staged" / response_path(site, channel).filename();
}

fs::path signature_path_for(const fs::path& response) {
  fs::path p = response;
  // Appended with += because replace_extension would cut a channel name that holds a dot:
  // version-1.2 must become version-1.2.minisig.
  p += ".minisig";
  return p;
}

std::string sign_response(const std::vector<MinisignKeyPair>& keys, const std::string& response_bytes,
                          const std::string& channel, std::int64_t signed_at, std::int64_t expires_days) {
  // Days become seconds: signed at 1000000 for 2 days expires at 1172800. Each key signs the same
  // bytes with the same times and channel; without keys the text is empty.
  const std::int64_t expires = signed_at + expires_days * 86400;
  std::string text;
  for (const MinisignKeyPair& key : keys) {
    text +=
        format_signature(sign_minisign(key, response_bytes, make_trusted_comment(signed_at, expires, channel),
                                       "signature from brellium_publish, key " + key_id_text(key.public_key.key_id)));
  }
  return text;
}

std::vector<MinisignPublicKey> public_keys_from(const Arguments& arguments, const std::string& option) {
  std::vector<MinisignPublicKey> keys;
  for (const std::string& given : arguments.values(option)) {
    std::string text = given;
    std::error_code ec;
    // A value that names a regular file is read from it; anything else is parsed as the key text
    // itself. The error_code overload keeps a key string that is no valid path from throwing.
    if (fs::is_regular_file(fs::path(given), ec)) {
      try {
        text = read_file_bytes(given);
      } catch (const Failure& e) {
        throw PublishError("--" + option + " " + given + ": " + e.what());
      }
    }
    try {
      keys.push_back(parse_public_key(text));
    } catch (const LauncherError& e) {
      bool is_secret_key = false;
      try {
        parse_secret_key_file(text);
        is_secret_key = true;
      } catch (const LauncherError&) {
      }
      if (is_secret_key) {
        throw PublishError("--" + option + " " + given + " is a secret key: --" + option +
                           " needs the public key (the .pub file)");
      }
      throw PublishError("--" + option + " " + given + ": " + e.what());
    }
  }
  return keys;
}

std::string utc_text(std::int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
#ifdef _WIN32
  // The Windows function takes the result first and the time second, the reverse of the POSIX one
  // below.
  gmtime_s(&tm, &t);
#else
  gmtime_r(&t, &tm);
#endif
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return text;
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace brellium::publisher
