#include "launcher/signing/signed_response.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "launcher/base/errors.h"
#include "launcher/signing/signing_crypto.h"

namespace brellium {

// The suffix belongs to the path and goes before any query or fragment: "version.json?os=linux"
// becomes "version.json.minisig?os=linux".
std::string signature_url(const std::string& url) {
  std::size_t end = url.find_first_of("?#");
  if (end == std::string::npos) return url + ".minisig";
  return url.substr(0, end) + ".minisig" + url.substr(end);
}

namespace {

// A member's JSON text for a failure, cut to a readable length.
std::string shown_value(const Record& value) {
  std::string text = value.dump(-1, ' ', true, Record::error_handler_t::replace);
  if (text.size() > 40) text = text.substr(0, 37) + "...";
  return text;
}

// The keys of `update.<name>`: nothing when the member is absent (missing or null; for
// `public_key` also "" and [], as earlier releases read them), else one key as a string or, where
// `list` allows it, an array of up to PUBLIC_KEYS_LIMIT. Any other value fails closed: a
// malformed member must never switch signing off.
std::vector<MinisignPublicKey> keys_of_member(const Record& local, const std::string& name, bool list) {
  try {
    if (!local.is_object()) return {};
    const auto update = local.find("update");
    if (update == local.end() || update->is_null()) return {};
    if (!update->is_object()) throw LauncherError("update is not an object but " + shown_value(*update));
    const auto member = update->find(name);
    if (member == update->end() || member->is_null()) return {};
    std::vector<MinisignPublicKey> keys;
    if (member->is_string()) {
      const std::string& text = member->get_ref<const std::string&>();
      if (text.empty() && list) return {};
      keys.push_back(parse_public_key(text));
    } else if (member->is_array() && list) {
      if (member->empty()) return {};
      if (member->size() > PUBLIC_KEYS_LIMIT) {
        throw LauncherError("more than " + std::to_string(PUBLIC_KEYS_LIMIT) + " keys");
      }
      for (const Record& element : *member) {
        if (!element.is_string()) throw LauncherError("a list element is not a string");
        keys.push_back(parse_public_key(element.get<std::string>()));
      }
    } else {
      throw LauncherError(std::string(list ? "neither a key nor a list of keys" : "not a key") + " but " +
                          shown_value(*member));
    }
    return keys;
  } catch (const LauncherError& e) {
    throw LauncherError("update." + name + " is invalid: " + e.what());
  }
}

}  // namespace

std::vector<MinisignPublicKey> required_public_keys(const Record& local) {
  return keys_of_member(local, "public_key", true);
}

TrustedKeys required_keys(const Record& local) {
  TrustedKeys keys;
  keys.release = required_public_keys(local);
  if (keys.release.empty()) return keys;
  const std::vector<MinisignPublicKey> freshness = keys_of_member(local, "freshness_key", false);
  if (freshness.empty()) return keys;
  for (const MinisignPublicKey& release : keys.release) {
    // Signatures are matched to keys by their id: a shared id would make the freshness key's
    // signature a release signature.
    if (release.key == freshness.front().key || release.key_id == freshness.front().key_id) {
      throw LauncherError("update.freshness_key is invalid: it is one of the release keys (" +
                          key_id_text(release.key_id) + ")");
    }
  }
  keys.freshness = freshness.front();
  return keys;
}

namespace {

const char* failure_text(SignatureFailure kind, SignatureRole role) {
  const bool fresh = role == SignatureRole::freshness;
  switch (kind) {
    case SignatureFailure::missing: return fresh ? FRESHNESS_SIGNATURE_MISSING : SIGNATURE_MISSING;
    case SignatureFailure::invalid: return fresh ? FRESHNESS_SIGNATURE_INVALID : SIGNATURE_INVALID;
    case SignatureFailure::older: return SIGNATURE_OLDER;
    case SignatureFailure::expired: return SIGNATURE_EXPIRED;
  }
  return SIGNATURE_INVALID;
}

std::string key_list_text(const std::vector<MinisignPublicKey>& keys) {
  std::string text;
  for (const auto& key : keys) text += (text.empty() ? "" : ", ") + key_id_text(key.key_id);
  return text;
}

// LauncherError when `fields` are for another channel than `channel`. A comment without a channel
// is a signature for the default channel.
void require_channel(const TrustedComment& fields, const std::string& channel) {
  const std::string signed_for = fields.channel.value_or("stable");
  if (signed_for != channel) {
    throw LauncherError("signed for channel " + signed_for +
                        (fields.channel ? "" : " (the trusted comment names none)") + ", not for " + channel);
  }
}

// The trusted comment of the first release signature in `signatures` (made by one of `keys`, its
// comment not a freshness one) that verifies over `body` for `channel`. LauncherError naming the
// reason otherwise.
TrustedComment release_comment(const std::vector<MinisignPublicKey>& keys, std::string_view body,
                               const std::vector<MinisignSignature>& signatures, const std::string& channel) {
  std::optional<std::string> failure;
  for (const MinisignSignature& signature : signatures) {
    for (const MinisignPublicKey& key : keys) {
      if (key.key_id != signature.key_id) continue;
      try {
        verify_minisign(key, signature, body);
        const TrustedComment fields = parse_trusted_comment(signature.trusted_comment);
        if (fields.is_freshness()) throw LauncherError("a freshness signature is no release signature");
        require_channel(fields, channel);
        return fields;
      } catch (const LauncherError& e) {
        if (!failure) failure = e.what();
      }
    }
  }
  if (failure) throw LauncherError(*failure);
  std::string made_with;
  for (const auto& signature : signatures) made_with += (made_with.empty() ? "" : ", ") + key_id_text(signature.key_id);
  throw LauncherError("signature was made with key " + made_with + ", not with key " + key_list_text(keys));
}

// The freshness signature by `key` for the response the release signature `release` covers.
// Nothing when the file holds no signature by that key; LauncherError naming the reason when none
// of its signatures fits.
std::optional<TrustedComment> freshness_comment(const MinisignPublicKey& key, std::string_view body,
                                                const std::vector<MinisignSignature>& signatures,
                                                const std::string& channel, const TrustedComment& release) {
  std::optional<std::string> failure;
  for (const MinisignSignature& signature : signatures) {
    if (key.key_id != signature.key_id) continue;
    try {
      verify_minisign(key, signature, body);
      const TrustedComment fields = parse_trusted_comment(signature.trusted_comment);
      if (!fields.is_freshness()) throw LauncherError("the freshness key's signature does not say role:freshness");
      require_channel(fields, channel);
      if (fields.timestamp < release.timestamp) {
        throw LauncherError("freshness signature made at " + std::to_string(fields.timestamp) +
                            ", before the release signature (" + std::to_string(release.timestamp) + ")");
      }
      return fields;
    } catch (const LauncherError& e) {
      if (!failure) failure = e.what();
    }
  }
  if (failure) throw LauncherError(*failure);
  return std::nullopt;
}

}  // namespace

SignatureError::SignatureError(SignatureFailure kind, SignatureRole role, std::string reason)
    : LauncherError(failure_text(kind, role)), kind_(kind), role_(role), reason_(std::move(reason)) {}

std::int64_t SignatureCheck::signed_at() const { return freshness ? freshness->timestamp : release.timestamp; }

std::int64_t SignatureCheck::expires() const {
  return freshness ? std::min(release.expires, freshness->expires) : release.expires;
}

SignatureCheck check_signed_response(const TrustedKeys& keys, std::string_view body,
                                     const std::optional<std::string>& signature_text, std::int64_t now,
                                     std::int64_t accepted_time, const std::string& channel) {
  if (!signature_text || signature_text->empty()) {
    throw SignatureError(SignatureFailure::missing, SignatureRole::release);
  }
  SignatureCheck check;
  std::vector<MinisignSignature> signatures;
  try {
    if (keys.release.empty()) throw LauncherError("no public key to check with");
    signatures = parse_signatures(*signature_text);
    check.release = release_comment(keys.release, body, signatures, channel);
  } catch (const LauncherError& e) {
    throw SignatureError(SignatureFailure::invalid, SignatureRole::release, e.what());
  }
  if (keys.freshness) {
    try {
      check.freshness = freshness_comment(*keys.freshness, body, signatures, channel, check.release);
    } catch (const LauncherError& e) {
      throw SignatureError(SignatureFailure::invalid, SignatureRole::freshness, e.what());
    }
    if (!check.freshness) throw SignatureError(SignatureFailure::missing, SignatureRole::freshness);
  }
  if (check.signed_at() < accepted_time) throw SignatureError(SignatureFailure::older, SignatureRole::release);
  // The release signature's expiry is the offer's hard limit; a freshness signature only shortens it.
  if (check.expires() <= now) {
    throw SignatureError(SignatureFailure::expired,
                         check.release.expires <= now ? SignatureRole::release : SignatureRole::freshness);
  }
  return check;
}

TrustedComment check_signed_response(const std::vector<MinisignPublicKey>& keys, std::string_view body,
                                     const std::optional<std::string>& signature_text, std::int64_t now,
                                     std::int64_t accepted_time, const std::string& channel, std::string* detail) {
  try {
    return check_signed_response(TrustedKeys{keys, std::nullopt}, body, signature_text, now, accepted_time, channel)
        .release;
  } catch (const SignatureError& e) {
    if (detail != nullptr && !e.reason().empty()) *detail = e.reason();
    throw;
  }
}

}  // namespace brellium
