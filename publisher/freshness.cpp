// The freshness key: an online key whose signature ("role:freshness" in its trusted comment) can
// only keep the response the release key signed alive, never change it, and never past the
// release signature's own expiry. Clients whose version.json names it in update.freshness_key
// require both signatures; the others read the release signature alone.
#include <algorithm>
#include <iostream>

#include "launcher/base/errors.h"
#include "launcher/base/json_record.h"
#include "launcher/base/text.h"
#include "launcher/signing/minisign.h"
#include "launcher/signing/signed_response.h"
#include "launcher/signing/signing_crypto.h"
#include "launcher/signing/trusted_comment.h"
#include "publisher/publisher.h"

namespace brellium::publisher {

// Distinguishes three cases: nullopt when update has no freshness_key member, the parsed key, or a
// LauncherError. A member that is present but empty or not a string is an error and not an
// absence, so a mistyped entry cannot pass for a client that requires no freshness signature.
std::optional<MinisignPublicKey> freshness_key_of(const Record& client) {
  const Record update = member_object(client, "update");
  const auto member = update.find("freshness_key");
  if (member == update.end()) return std::nullopt;
  try {
    // The type test comes first, so get_ref reads the member as a string only when it is one; any
    // other type ends in the error below.
    if (!member->is_string() || member->get_ref<const std::string&>().empty())
      throw LauncherError("it is not one key (a base64 line or a public key file)");
    return parse_public_key(member->get<std::string>());
  } catch (const LauncherError& e) {
    throw LauncherError(std::string("update.freshness_key is invalid: ") + e.what());
  }
}

// Wraps freshness_key_of for the publishing side: a LauncherError becomes a PublishError that
// names the version.json, and a key that is present must come with release keys and differ from
// each of them. An absent key returns before these checks, so a tree without one needs no release
// key here.
std::optional<MinisignPublicKey> client_freshness_key(const Record& client,
                                                      const std::vector<MinisignPublicKey>& release_keys) {
  std::optional<MinisignPublicKey> key;
  try {
    key = freshness_key_of(client);
  } catch (const LauncherError& e) {
    throw PublishError(std::string("the client's version.json: ") + e.what());
  }
  if (!key) return key;
  if (release_keys.empty()) {
    throw PublishError(
        "the client's version.json names update.freshness_key but no update.public_key: a freshness signature only "
        "keeps a release signature alive");
  }
  for (const auto& release : release_keys) {
    // Either match is enough. Comparing the key bytes too catches the same key listed under
    // another id, and comparing ids catches two keys that a signature, which names its key by id,
    // could not tell apart.
    if (release.key_id == key->key_id || release.key == key->key) {
      throw PublishError("the client's update.freshness_key is also one of its release keys (" +
                         key_id_text(release.key_id) +
                         "): the online freshness key could then sign any release. Make a key of its own "
                         "(keygen --freshness)");
    }
  }
  return key;
}

// Returns nullopt when --freshness-key is absent, and the password file is then not read. The
// release_keys here are the pairs that sign this response, while client_freshness_key compares
// against the public keys the client holds.
std::optional<MinisignKeyPair> load_freshness_key(const Arguments& arguments,
                                                  const std::vector<MinisignKeyPair>& release_keys) {
  const auto file = arguments.value("freshness-key");
  if (!file) return std::nullopt;
  std::optional<std::string> password;
  if (auto password_file = arguments.value("freshness-password-file")) password = password_in(*password_file);
  // One signature per release key and the freshness signature, in one file every client reads.
  require_signature_count(release_keys.size() + 1);
  // Loaded only after the signature count has passed, so a run with too many keys is refused
  // before the secret key file is opened.
  MinisignKeyPair pair = load_secret_key(*file, password);
  for (const auto& release : release_keys) {
    if (release.public_key.key_id == pair.public_key.key_id) {
      throw PublishError("--freshness-key " + *file + " is also a --key: the freshness key must be a key of its own");
    }
  }
  return pair;
}

std::int64_t freshness_days_from(const Arguments& arguments) {
  const auto text = arguments.value("freshness-expires");
  if (!text) return DEFAULT_FRESHNESS_EXPIRES_DAYS;
  // The order matters: std::stoll runs only on one to six digits, so it can neither throw nor
  // overflow. The length limit also bounds the later conversion to seconds: 999999 days * 86400 is
  // 86399913600, well within 64 bits. "007" is accepted as 7, while "0" and "-1" are refused.
  if (text->empty() || text->size() > 6 || text->find_first_not_of("0123456789") != std::string::npos ||
      std::stoll(*text) < 1) {
    throw PublishError("--freshness-expires needs a whole number of days, at least 1");
  }
  return std::stoll(*text);
}

// The signature covers response_bytes exactly, so they must be the final bytes that get published.
// The result is text in signature file form, which pack appends to the release signatures.
std::string sign_freshness(const MinisignKeyPair& key, const std::string& response_bytes, const std::string& channel,
                           std::int64_t signed_at, std::int64_t expires) {
  return format_signature(
      sign_minisign(key, response_bytes, make_freshness_comment(signed_at, expires, channel),
                    "freshness signature from brellium_publish, key " + key_id_text(key.public_key.key_id)));
}

// Times are in Unix seconds. The result is later than signed_at and at most hard_limit, given days
// of at least 1 as freshness_days_from ensures.
std::int64_t capped_freshness_expiry(std::int64_t signed_at, std::int64_t days, std::int64_t hard_limit) {
  // Equality is refused too, since the signature would expire at the moment it was made.
  if (hard_limit <= signed_at) {
    throw PublishError("the release signature expired at " + utc_text(hard_limit) +
                       ": a freshness signature cannot extend it. Sign the release again with the release key "
                       "(resign --key, or pack)");
  }
  // With signed_at 1000000 and 7 days this is 1000000 + 604800 = 1604800. A hard_limit of 2000000
  // leaves it as it is; one of 1500000 replaces it, and the note is printed.
  const std::int64_t wanted = signed_at + days * 86400;
  if (wanted <= hard_limit) return wanted;
  std::cout << "note: the freshness signature expires at " << utc_text(hard_limit)
            << ", the release signature's own expiry (its hard limit), not " << days << " days from now\n";
  return hard_limit;
}

// Two groups of clients matter: those of the current release, who check this response, and those
// who install the new one and check the next. The rotate flag lifts only the two key mismatch
// refusals, not a missing or a pointless freshness key.
void require_freshness_clients_check(const SiteRelease& current, const std::optional<MinisignPublicKey>& next,
                                     const std::optional<MinisignKeyPair>& freshness, bool rotate) {
  const auto& required = current.client_freshness_key;
  const std::string release = current.version.empty() ? std::string("release") : "release " + current.version;
  if (required && !freshness) {
    throw PublishError("the site's current " + release + " tells its clients to require a freshness signature by key " +
                       key_id_text(required->key_id) +
                       ": without --freshness-key they would refuse this response at every check");
  }
  if (required && freshness && required->key_id != freshness->public_key.key_id && !rotate) {
    throw PublishError("the site's current " + release + " tells its clients to require a freshness signature by key " +
                       key_id_text(required->key_id) + ", not by key " + key_id_text(freshness->public_key.key_id) +
                       ": they would refuse this response at every check (pass --rotate-key only for a release whose "
                       "clients all hold the new freshness key)");
  }
  // A missing key with a requirement on the current release was refused above, so this catches the
  // release that first introduces the freshness key.
  if (next && !freshness) {
    throw PublishError("the client's update.freshness_key names key " + key_id_text(next->key_id) +
                       ": every client that installs this release requires a freshness signature by it from its next "
                       "check on; pass --freshness-key");
  }
  if (next && freshness && next->key_id != freshness->public_key.key_id && !rotate) {
    throw PublishError("the client's update.freshness_key names key " + key_id_text(next->key_id) +
                       ", but --freshness-key is key " + key_id_text(freshness->public_key.key_id) +
                       ": every client that installs this release would refuse the next response (pass --rotate-key "
                       "only when every later response will be signed with the tree's freshness key)");
  }
  if (!next && !required && freshness) {
    throw PublishError("--freshness-key " + key_id_text(freshness->public_key.key_id) +
                       " signs for nobody: neither the site's current release nor this one names update.freshness_key");
  }
}

}  // namespace brellium::publisher
