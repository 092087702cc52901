#include "launcher/signing/signed_response.h"

#include <optional>
#include <string>

#include "launcher/base/errors.h"
#include "launcher/signing/signing_crypto.h"

namespace brellium {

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

namespace {

std::string key_list_text(const std::vector<MinisignPublicKey>& keys) {
  std::string text;
  for (const auto& key : keys) text += (text.empty() ? "" : ", ") + key_id_text(key.key_id);
  return text;
}

// The trusted comment of the first signature in `signature_text` made by one of `keys` that
// verifies over `body`. LauncherError naming the reason otherwise.
TrustedComment verified_comment(const std::vector<MinisignPublicKey>& keys, std::string_view body,
                                const std::string& signature_text) {
  const std::vector<MinisignSignature> signatures = parse_signatures(signature_text);
  std::optional<std::string> failure;
  for (const MinisignSignature& signature : signatures) {
    for (const MinisignPublicKey& key : keys) {
      if (key.key_id != signature.key_id) continue;
      try {
        verify_minisign(key, signature, body);
        return parse_trusted_comment(signature.trusted_comment);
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

}  // namespace

TrustedComment check_signed_response(const std::vector<MinisignPublicKey>& keys, std::string_view body,
                                     const std::optional<std::string>& signature_text, std::int64_t now,
                                     std::int64_t accepted_time, const std::string& channel, std::string* detail) {
  if (!signature_text || signature_text->empty()) throw LauncherError(SIGNATURE_MISSING);
  TrustedComment fields;
  try {
    if (keys.empty()) throw LauncherError("no public key to check with");
    fields = verified_comment(keys, body, *signature_text);
    // A comment without a channel is a signature for the default channel.
    const std::string signed_for = fields.channel.value_or("stable");
    if (signed_for != channel) {
      throw LauncherError("signed for channel " + signed_for +
                          (fields.channel ? "" : " (the trusted comment names none)") + ", not for " + channel);
    }
  } catch (const LauncherError& e) {
    if (detail != nullptr) *detail = e.what();
    throw LauncherError(SIGNATURE_INVALID);
  }
  if (fields.timestamp < accepted_time) throw LauncherError(SIGNATURE_OLDER);
  if (fields.expires <= now) throw LauncherError(SIGNATURE_EXPIRED);
  return fields;
}

}  // namespace brellium
