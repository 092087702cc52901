// The site's current signature, verified: what resign may refresh. A response is refreshed only
// when a signature made by a key the administrator trusts (the public half of a --key, or a
// --public-key) verifies over its bytes for its channel; the site itself never chooses that key.
#include <algorithm>

#include "launcher/base/errors.h"
#include "launcher/base/text.h"
#include "launcher/signing/minisign.h"
#include "launcher/signing/signed_response.h"
#include "launcher/signing/signing_crypto.h"
#include "launcher/signing/trusted_comment.h"
#include "publisher/publisher.h"

namespace brellium::publisher {

std::vector<SignatureBlock> signature_blocks(const std::string& text) {
  // The parser's own limits (size, four lines each, at most eight) first.
  const std::vector<MinisignSignature> parsed = parse_signatures(text);
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) {
      lines.push_back(text.substr(at) + "\n");
      break;
    }
    lines.push_back(text.substr(at, end + 1 - at));
    at = end + 1;
  }
  std::vector<SignatureBlock> blocks;
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    SignatureBlock block;
    block.signature = parsed[i];
    for (std::size_t line = 0; line < 4; ++line) block.text += lines[4 * i + line];
    blocks.push_back(block);
  }
  return blocks;
}

bool is_freshness_signature(const MinisignSignature& signature) {
  // The launcher's own reading of the comment. One it cannot read is neither kind for the launcher;
  // here it counts as a release signature, so the check that verifies it names the fault.
  try {
    return parse_trusted_comment(signature.trusted_comment).is_freshness();
  } catch (const LauncherError&) {
    return false;
  }
}

std::vector<MinisignPublicKey> trusted_release_keys(const Arguments& arguments,
                                                    const std::vector<MinisignKeyPair>& signing) {
  std::vector<MinisignPublicKey> keys;
  for (const auto& pair : signing) keys.push_back(pair.public_key);
  for (const auto& key : public_keys_from(arguments, "public-key")) {
    if (std::none_of(keys.begin(), keys.end(), [&](const MinisignPublicKey& k) { return k.key_id == key.key_id; }))
      keys.push_back(key);
  }
  return keys;
}

VerifiedRelease verify_current_release(const SiteRelease& current, const std::vector<MinisignPublicKey>& trusted,
                                       const std::string& channel) {
  const std::string where = path_to_utf8(current.response_file);
  const std::string refusal =
      ": resign refreshes a response that was signed and never signs one that was not (someone may have changed the "
      "response or its signature on the site). Publish a changed release with pack";
  if (!current.is_signed) throw PublishError("the version response " + where + " is not signed" + refusal);
  std::string text;
  std::vector<SignatureBlock> blocks;
  try {
    text = read_file_bytes(current.signature_file);
    blocks = signature_blocks(text);
  } catch (const Failure& e) {
    throw PublishError("the signature " + path_to_utf8(current.signature_file) + " cannot be read (" + e.what() + ")" +
                       refusal);
  }
  VerifiedRelease verified;
  std::string failure;
  std::vector<MinisignKeyId> made_with;
  for (const SignatureBlock& block : blocks) {
    if (is_freshness_signature(block.signature)) {
      verified.freshness.push_back(block);
      continue;
    }
    made_with.push_back(block.signature.key_id);
    const auto key = std::find_if(trusted.begin(), trusted.end(),
                                  [&](const MinisignPublicKey& k) { return k.key_id == block.signature.key_id; });
    if (key == trusted.end()) {
      verified.unverified.push_back(block.signature.key_id);
      continue;
    }
    try {
      verify_minisign(*key, block.signature, current.response_bytes);
      const TrustedComment comment = parse_trusted_comment(block.signature.trusted_comment);
      const std::string signed_for = comment.channel.value_or("stable");
      if (signed_for != channel)
        throw LauncherError("it was signed for channel " + signed_for + ", not for " + channel);
      if (verified.blocks.empty() || comment.expires < verified.expires) verified.expires = comment.expires;
      verified.signed_at = std::max(verified.signed_at, comment.timestamp);
      verified.blocks.push_back(block);
    } catch (const LauncherError& e) {
      verified.unverified.push_back(block.signature.key_id);
      if (failure.empty())
        failure = "the signature by key " + key_id_text(key->key_id) + " does not verify: " + e.what();
    }
  }
  if (verified.blocks.empty()) {
    std::vector<MinisignKeyId> trusted_ids;
    for (const auto& key : trusted) trusted_ids.push_back(key.key_id);
    if (failure.empty()) {
      failure = made_with.empty()
                    ? "it holds no release signature"
                    : "it is signed with key " + id_list(made_with) + ", not with key " + id_list(trusted_ids);
    }
    throw PublishError("the version response " + where + " carries no valid signature by a key you trust (" + failure +
                       ")" + refusal);
  }
  return verified;
}

}  // namespace brellium::publisher
