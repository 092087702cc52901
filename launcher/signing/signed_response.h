// Signed version responses: when the installed client's version.json holds `update.public_key`
// (a minisign public key, or a list of them during a key rotation), the version response must
// come with a detached minisign signature at the version address with ".minisig" appended to its
// path (query unchanged). The signature file may hold several signatures (one per signing key);
// one made by a key the client trusts must verify. The launcher checks signature and trusted
// comment over the exact response bytes before it reads anything from the response, and refuses
// a response signed before the newest one it has accepted on its channel (a replayed old offer)
// or past its expiry (a frozen server). Without the member nothing changes.
//
// The trusted comment's fields: trusted_comment.h; the replay floor: accepted_signature_time.h;
// the whole version check: verified_version.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/base/errors.h"
#include "launcher/base/json_record.h"
#include "launcher/signing/minisign.h"
#include "launcher/signing/trusted_comment.h"

namespace brellium {

// Most keys `update.public_key` may list.
inline constexpr std::size_t PUBLIC_KEYS_LIMIT = 8;

inline constexpr const char* SIGNATURE_MISSING = "version response signature is missing";
inline constexpr const char* SIGNATURE_INVALID = "version response signature is invalid";
inline constexpr const char* SIGNATURE_OLDER = "version response signature is older than the one already accepted";
inline constexpr const char* SIGNATURE_EXPIRED = "version response signature has expired";
inline constexpr const char* FRESHNESS_SIGNATURE_MISSING = "version response freshness signature is missing";
inline constexpr const char* FRESHNESS_SIGNATURE_INVALID = "version response freshness signature is invalid";

// A refused signature: what is wrong (its text is one of the six above) and, behind "is invalid",
// the reason for the log.
enum class SignatureFailure { missing, invalid, older, expired };
enum class SignatureRole { release, freshness };

class SignatureError : public LauncherError {
 public:
  SignatureError(SignatureFailure kind, SignatureRole role, std::string reason = {});
  SignatureFailure kind() const { return kind_; }
  SignatureRole role() const { return role_; }
  // Why the signature is invalid ("signature was made with key …"), "" for the other kinds.
  const std::string& reason() const { return reason_; }

 private:
  SignatureFailure kind_;
  SignatureRole role_;
  std::string reason_;
};

// The signature's address: `url` with ".minisig" appended to its path, query and fragment kept.
std::string signature_url(const std::string& url);

// The public keys the installed client trusts (`update.public_key`: one key as a string, or an
// array of up to PUBLIC_KEYS_LIMIT of them), or none when the member is absent (missing or null;
// "" and [] count as absent too). Any other value (false, {}, a number, an `update` that is not
// an object, a key that does not parse) is the LauncherError
// "update.public_key is invalid: <reason>": a malformed member never switches signing off.
std::vector<MinisignPublicKey> required_public_keys(const Record& local);

// What a client trusts: its release keys (`update.public_key`) and, when it uses the freshness
// role, the freshness key (`update.freshness_key`: one key, as a string; missing or null: no
// role; read only when there are release keys). A freshness key that does not parse, or that is
// one of the release keys, is the LauncherError "update.freshness_key is invalid: <reason>".
struct TrustedKeys {
  std::vector<MinisignPublicKey> release;
  std::optional<MinisignPublicKey> freshness;
};
TrustedKeys required_keys(const Record& local);

// The signatures of a response that passed: the release signature's comment and, for a client
// with a freshness key, the freshness signature's.
struct SignatureCheck {
  TrustedComment release;
  std::optional<TrustedComment> freshness;

  // The time the replay floor judges and is raised by: the freshness signature's when there is
  // one, else the release signature's.
  std::int64_t signed_at() const;
  // The earlier of the two expiries.
  std::int64_t expires() const;
};

// Everything the launcher checks about one signed response, given the signature file's text
// (nothing when the server has none), the current time, the newest accepted signing time (0 for
// none) and the client's channel, in this order:
//   1. no signature file: SIGNATURE_MISSING;
//   2. no release signature (by a release key, its comment not "role:freshness") that verifies
//      over `body` for `channel`: SIGNATURE_INVALID;
//   3. with a freshness key: no signature by it, FRESHNESS_SIGNATURE_MISSING; none that verifies,
//      says role:freshness, names `channel` and is not older than the release signature,
//      FRESHNESS_SIGNATURE_INVALID;
//   4. signed_at() below `accepted_time`: SIGNATURE_OLDER;
//   5. the release signature's expiry, or the freshness signature's, not after `now`:
//      SIGNATURE_EXPIRED.
// Throws SignatureError.
SignatureCheck check_signed_response(const TrustedKeys& keys, std::string_view body,
                                     const std::optional<std::string>& signature_text, std::int64_t now,
                                     std::int64_t accepted_time, const std::string& channel);

// The same for a client without a freshness key; `detail` (when given) receives the reason behind
// "is invalid". Returns the trusted comment of the release signature that verified.
TrustedComment check_signed_response(const std::vector<MinisignPublicKey>& keys, std::string_view body,
                                     const std::optional<std::string>& signature_text, std::int64_t now,
                                     std::int64_t accepted_time, const std::string& channel,
                                     std::string* detail = nullptr);

}  // namespace brellium
