// keygen: a new minisign key pair, a release key or (--freshness) a freshness key, whose secret
// key file's comment names it so that it is never taken for a release key. The public key file is minisign's; its
// base64 line is what a client's version.json holds in update.public_key. The secret key file is minisign's too:
// scrypt-encrypted with the password of --password-file, or unencrypted (minisign's -W form)
// without one; either way created with mode 0600 on POSIX systems.
#include <iostream>

#include "launcher/base/file_writer.h"
#include "launcher/base/text.h"
#include "launcher/signing/minisign.h"
#include "launcher/signing/signing_crypto.h"
#include "publisher/publisher.h"

namespace brellium::publisher {

namespace {

void write_new_file(const fs::path& path, const std::string& text, bool force, bool secret) {
  if (fs::exists(path) && !force)
    throw PublishError(path_to_utf8(path) + " already exists (pass --force to replace it)");
  write_file_atomically(path, text, /*owner_only=*/secret);
}

}  // namespace

int run_keygen(const std::vector<std::string>& args) {
  const Arguments a = parse_arguments(args, "keygen");
  if (!a.positional.empty()) throw PublishError("keygen takes no positional argument");
  const auto public_file = a.value("public");
  const auto secret_file = a.value("secret");
  if (!public_file || !secret_file) throw PublishError("keygen needs --public FILE and --secret FILE");
  const bool force = a.has("force");
  if (!force) {
    for (const auto& f : {*public_file, *secret_file}) {
      if (fs::exists(f)) throw PublishError(f + " already exists (pass --force to replace it)");
    }
  }
  const std::optional<std::string> password = password_from(a);
  const MinisignKeyPair pair = generate_key_pair();
  if (password) std::cerr << "deriving the key from the password…\n" << std::flush;
  const bool freshness = a.has("freshness");
  MinisignSecretKeyFile secret = protect_secret_key(pair, password);
  if (freshness) secret.untrusted_comment = FRESHNESS_SECRET_KEY_COMMENT;
  write_new_file(*secret_file, format_secret_key_file(secret), force, true);
  write_new_file(*public_file, format_public_key_file(pair.public_key), force, false);
  std::cout << (freshness ? "freshness key id " : "key id ") << key_id_text(pair.public_key.key_id) << "\n"
            << (freshness ? "public key (update.freshness_key): " : "public key (update.public_key): ")
            << public_key_base64(pair.public_key) << "\n"
            << "secret key: " << *secret_file
            << (password ? " (encrypted with the password)" : " (not encrypted, mode 0600)") << "\n";
  return 0;
}

}  // namespace brellium::publisher
