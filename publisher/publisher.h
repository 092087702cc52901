// brellium_publish: the administrator's tool for the update site. One file per command
// (keygen.cpp, pack.cpp, resign.cpp, verify.cpp), the pieces they share (site_files.cpp,
// package_zip.cpp) and a thin main.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "launcher/base/errors.h"
#include "launcher/base/file_writer.h"
#include "launcher/base/json_record.h"
#include "launcher/signing/signing_crypto.h"

namespace brellium::publisher {

namespace fs = std::filesystem;

// A work directory removed, with everything in it, when the command ends.
struct TempDirectory {
  fs::path path;
  ~TempDirectory() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

// A kind of the launcher's Failure beside its five (never thrown by the launcher's own code), so
// code of the launcher that takes any Failure takes this one too.
// A refusal or a failure: printed as "brellium_publish: <text>" (wrapped), exit status 2.
class PublishError : public Failure {
 public:
  using Failure::Failure;
};

// A command's option: "--name VALUE" (`value` names it) or a flag ("--name" alone, `value` null).
struct OptionEntry {
  const char* name;
  const char* value;
  const char* help;
};
struct CommandEntry {
  const char* name;
  const char* synopsis;
  const char* summary;
  std::vector<OptionEntry> options;
};
// The commands, in the order the usage lists them; nullptr for an unknown name.
const std::vector<CommandEntry>& commands();
const CommandEntry* find_command(const std::string& name);
// "brellium_publish --help": the commands, one line each. "COMMAND --help": its options.
std::string usage_text();
// "unknown command pakc; did you mean pack?"
std::string unknown_command_text(const std::string& name);
std::string command_help(const CommandEntry& command);

// The command line after the command name: positional arguments, and options given as
// "--name value" or "--name=value" (repeatable) or as flags.
struct Arguments {
  std::vector<std::string> positional;
  std::map<std::string, std::vector<std::string>> options;

  bool has(const std::string& name) const { return options.count(name) != 0; }
  std::optional<std::string> value(const std::string& name) const;  // the last one given
  std::vector<std::string> values(const std::string& name) const;
};
// Throws PublishError for an option the command does not have (suggesting the nearest one), a
// value option without its value and a flag with one.
Arguments parse_arguments(const std::vector<std::string>& args, const CommandEntry& command);
Arguments parse_arguments(const std::vector<std::string>& args, const std::string& command);

// Refusals and help are wrapped into lines of at most these many columns where the words allow.
inline constexpr std::size_t REFUSAL_WIDTH = 78;
inline constexpr std::size_t HELP_WIDTH = 80;
// `text`'s words as lines, the first after `first`, the others after `hang`.
std::string wrap_paragraph(const std::string& text, std::size_t width, const std::string& first,
                           const std::string& hang);
// "brellium_publish: <text>" wrapped; each line of `text` wraps on its own, under its own indent.
std::string wrap_refusal(const std::string& text);

int run_keygen(const std::vector<std::string>& args);
int run_pack(const std::vector<std::string>& args);
int run_resign(const std::vector<std::string>& args);
int run_rollout(const std::vector<std::string>& args);
int run_promote(const std::vector<std::string>& args);
int run_verify(const std::vector<std::string>& args);

// --- shared by the commands ------------------------------------------------------------------

// The client tree's version.json, read strictly: PublishError when unreadable, not an object, or
// naming a member twice anywhere.
Record read_client_version_file(const fs::path& file);
// The release keys the tree's clients will trust (none when `update.public_key` is absent).
// PublishError when `update` is not an object or the member is not a key or a list of keys
// (false, {}, "", [] and the rest are refusals, never "unsigned").
std::vector<MinisignPublicKey> client_release_keys(const Record& client);

// pack --whole-client: PublishError unless the tree's clients trust a key and the release is
// signed, the tree holds its launcher (brellium_launcher.exe, a 64-bit x86 Windows program; or, a
// Linux client, brellium_launcher, an ELF program of this build's architecture), its version.json's
// client_entries are valid and name the launcher and every other item of `top_level`, and (Windows)
// the tree's python3XY.dll is the one the launcher loads.
void check_whole_client_tree(const fs::path& client_dir, const std::vector<std::string>& top_level, bool signed_release,
                             bool clients_trust_a_key);

// The first line of a password file. PublishError when unreadable or empty.
std::string password_in(const std::string& file);
// The password of --password-file (its first line), or nothing when the option is absent.
std::optional<std::string> password_from(const Arguments& arguments);

// Reads and unlocks a minisign secret key file (saying "deriving the key from the password…" on
// standard error before the scrypt work of an encrypted one).
MinisignKeyPair load_secret_key(const fs::path& file, const std::optional<std::string>& password);
// PublishError for more signatures in one file than clients accept (MINISIGN_SIGNATURES_LIMIT).
void require_signature_count(std::size_t signatures);
// The keys of every --key, each with its password: the --password-file at the same position when
// as many are given as keys, else the one --password-file for all.
std::vector<MinisignKeyPair> load_signing_keys(const Arguments& arguments);

// Where the site keeps a channel's version response: SITE/api/app/version for "stable",
// SITE/api/app/version-<channel> for any other channel; its signature lies beside it with
// ".minisig" appended. PublishError for a channel name outside [A-Za-z0-9._-].
fs::path response_path(const fs::path& site, const std::string& channel);
// A staged release's response: SITE/api/app/staged/ and the same name (signature beside it).
// Clients never ask for it; verify --staged and promote do.
fs::path staged_response_path(const fs::path& site, const std::string& channel);
fs::path signature_path_for(const fs::path& response);

// The signature file text of `response_bytes`, signed at `signed_at` by each key (one signature
// after another, the first key's first) and valid for `expires_days` days.
std::string sign_response(const std::vector<MinisignKeyPair>& keys, const std::string& response_bytes,
                          const std::string& channel, std::int64_t signed_at, std::int64_t expires_days);

// Writes a ZIP archive of the client tree `client_dir` (its items at the archive's top level,
// names flagged as UTF-8, deflate, entries in name order, every member with one fixed time, so an
// unchanged file gives a byte-identical member record in every release; "__pycache__",
// ".launcher" and "*.pyc" left out).
void write_package_zip(const fs::path& client_dir, const fs::path& zip_path);

// The current Unix time in seconds, and a time as "2027-01-03 21:48:00 UTC".
std::int64_t unix_now();
std::string utc_text(std::int64_t seconds);

// The public keys of every `--<option>` (a base64 line or a public key file).
std::vector<MinisignPublicKey> public_keys_from(const Arguments& arguments, const std::string& option);

// --- what the site offers now, and the checks that keep clients able to follow (site_release.cpp)

inline constexpr std::int64_t DEFAULT_EXPIRES_DAYS = 30;
// The longest --expires accepted: ten years.
inline constexpr std::int64_t EXPIRES_DAYS_LIMIT = 3650;

// The version text as the launcher's ordering reads it ("1.0.73-rc1" reads as "1.0.731"), and a
// PublishError when `version` reads differently.
std::string as_ordered(const std::string& version);
void require_plain_version(const std::string& version, const std::string& what);

std::vector<MinisignKeyId> key_ids(const std::vector<MinisignPublicKey>& keys);
// "DDA785BD830E0266, 0123456789ABCDEF": key ids as minisign shows them.
std::string id_list(const std::vector<MinisignKeyId>& ids);
std::vector<MinisignKeyId> key_ids(const std::vector<MinisignKeyPair>& pairs);

// The version.json inside a package file (at its top or below its single top-level directory).
Record read_package_version_json(const fs::path& zip);
// The package file a response offers, when its download_url is relative (so on this site).
std::optional<fs::path> package_on_site(const fs::path& site, const Record& response);

// A channel's current release on the site.
struct SiteRelease {
  fs::path response_file;
  fs::path signature_file;
  bool present = false;    // the response file exists
  bool is_signed = false;  // its signature file exists
  std::string response_bytes;
  Record response;  // null when unreadable (read_failure says why)
  std::string read_failure;
  std::string version;
  std::vector<MinisignKeyId> signed_with;  // the keys of the signatures in its signature file
  std::int64_t signed_at = 0;              // the newest signing time of any signature there (0: none readable)
  // The keys the offered package tells its clients to trust (empty: none, an unsigned client);
  // nothing when the package is not on the site or unreadable.
  std::optional<std::vector<MinisignPublicKey>> client_keys;
  // The freshness key those clients require a signature by (update.freshness_key), when the
  // package names one.
  std::optional<MinisignPublicKey> client_freshness_key;
};
SiteRelease read_site_release(const fs::path& site, const std::string& channel, bool staged = false);

// The keys whose signatures the current release's clients accept: the package's keys, or, when
// the package names none or cannot tell, the keys that signed the current response.
std::vector<MinisignKeyId> keys_clients_trust(const SiteRelease& current);

// The flags that let a signature leave keys behind: --lost-key (no key the current release's
// clients trust signs), --retire-key (a key that signs the current response stops signing).
struct KeyFlags {
  bool lost_key = false;
  bool retire_key = false;
};
KeyFlags key_rotation_flags(const Arguments& arguments);
// PublishError unless one of `signing` is a key the current release's clients trust (unless
// `lost_key`), and when a key that signs the current response does not sign this one (unless
// `retire_key` or `lost_key`).
void require_keys_clients_trust(const SiteRelease& current, const std::vector<MinisignKeyPair>& signing,
                                KeyFlags flags);
// PublishError for a mirror that is not an absolute http(s) address, and for more download
// addresses (the package's own and the mirrors) than a client tries.
void require_mirror_address(const std::string& mirror);
void require_address_count(std::size_t addresses);
// PublishError when `signed_at` is older than the current signature (unless `allow_older`).
void require_later_signature(const SiteRelease& current, std::int64_t signed_at, bool allow_older);
// --expires in days (DEFAULT_EXPIRES_DAYS without it). PublishError outside 1..EXPIRES_DAYS_LIMIT.
std::int64_t expires_days_from(const Arguments& arguments);

// What a check found: failures (the command refuses, or verify fails) and notes.
struct Findings {
  std::vector<std::string> failures;
  std::vector<std::string> notes;
  void fail(const std::string& text) { failures.push_back(text); }
  void note(const std::string& text) { notes.push_back(text); }
};
// The response's version readable and usable as a file name, its minimum readable and not above it.
void check_response_versions(const Record& response, Findings& report);
// The checks pack makes on what it writes, made on a response as it lies on the site: version
// and minimum readable and in order, mirrors absolute http(s) addresses and not too many, the
// chunk map members both present and the map on the site matching its digest and the package,
// sha256 and download_url present, size a whole number, the package on the site, matching its
// digest and size and holding the offered version.
void check_response_against_site(const fs::path& site, const Record& response, Findings& report);

// The site's current release of `channel` for resign and rollout: PublishError when there is no
// response or it cannot be read.
SiteRelease read_signed_site_release(const fs::path& site, const std::string& channel);
// PublishError when the site folder, its api folders, the response or its signature can be
// written by every user of the machine (POSIX others-write): resign and rollout never sign there.
void require_folder_only_you_write(const fs::path& site, const SiteRelease& current);
// check_response_against_site, its notes printed, PublishError listing its failures.
void check_response_as_pack_would(const fs::path& site, const SiteRelease& current);

// rollout_percent as pack writes it: a whole number 0-100. PublishError otherwise.
std::int64_t rollout_percent_from(const std::string& text, const std::string& what);

// --- the site's current signature, verified (current_signature.cpp) ---------------------------

// One signature of a signature file: its four lines as written (each ending in "\n") and what
// they say.
struct SignatureBlock {
  std::string text;
  MinisignSignature signature;
};
// LauncherError when the file is malformed (the launcher's own limits).
std::vector<SignatureBlock> signature_blocks(const std::string& text);
// A signature whose trusted comment reads (parse_trusted_comment) and says "role:freshness": never
// a release signature.
bool is_freshness_signature(const MinisignSignature& signature);

// The keys a current release signature may be verified by: the public halves of the signing
// keys and every --public-key. Never a key the site names.
std::vector<MinisignPublicKey> trusted_release_keys(const Arguments& arguments,
                                                    const std::vector<MinisignKeyPair>& signing);

// The release signatures of the site's current response that verify over its bytes for
// `channel` by one of `trusted`, and its freshness signatures (unchecked).
struct VerifiedRelease {
  std::vector<SignatureBlock> blocks;
  std::vector<SignatureBlock> freshness;
  std::vector<MinisignKeyId> unverified;  // the keys of release signatures that did not verify
  std::int64_t signed_at = 0;             // the newest signing time among the verified ones
  std::int64_t expires = 0;               // the earliest expiry among them
};
// PublishError (saying that resign refreshes only what was signed) when none verifies.
VerifiedRelease verify_current_release(const SiteRelease& current, const std::vector<MinisignPublicKey>& trusted,
                                       const std::string& channel);

// --- the freshness key (freshness.cpp) -----------------------------------------------------------

// The untrusted comment `keygen --freshness` gives a secret key, so that it is refused as --key.
inline constexpr const char* FRESHNESS_SECRET_KEY_COMMENT = "minisign secret key (brellium freshness key)";
inline constexpr std::int64_t DEFAULT_FRESHNESS_EXPIRES_DAYS = 7;
// The release signature's default expiry when a freshness key signs too: its hard limit.
inline constexpr std::int64_t DEFAULT_RELEASE_EXPIRES_DAYS_WITH_FRESHNESS = 365;

// `update.freshness_key` of a client version.json: nothing when absent; the key otherwise.
// LauncherError "update.freshness_key is invalid: …" for anything but one key.
std::optional<MinisignPublicKey> freshness_key_of(const Record& client);
// The same for the tree pack publishes, which must also differ from every release key.
std::optional<MinisignPublicKey> client_freshness_key(const Record& client,
                                                      const std::vector<MinisignPublicKey>& release_keys);
// The --freshness-key secret key (with --freshness-password-file), or nothing without it.
// PublishError when it is one of `release_keys`.
std::optional<MinisignKeyPair> load_freshness_key(const Arguments& arguments,
                                                  const std::vector<MinisignKeyPair>& release_keys);
// --freshness-expires in days (DEFAULT_FRESHNESS_EXPIRES_DAYS without it).
std::int64_t freshness_days_from(const Arguments& arguments);
// What re-signing the site's current release starts from, read in this order for resign and
// rollout: the signed release on --channel (stable without it), the check that only you can write
// the site's folder, --expires in days, the --key release keys and the --freshness-key.
struct ResignInputs {
  std::string channel;
  SiteRelease current;
  std::int64_t days;
  std::vector<MinisignKeyPair> keys;
  std::optional<MinisignKeyPair> freshness;
};
ResignInputs read_resign_inputs(const Arguments& arguments, const std::filesystem::path& site);
// The freshness signature's block: by `key` over `response_bytes`, for `channel`, signed at
// `signed_at` and expiring at `expires`.
std::string sign_freshness(const MinisignKeyPair& key, const std::string& response_bytes, const std::string& channel,
                           std::int64_t signed_at, std::int64_t expires);
// The freshness expiry: `signed_at` + `days`, capped at the release signature's `hard_limit`
// (saying so on standard output). PublishError when the hard limit has passed.
std::int64_t capped_freshness_expiry(std::int64_t signed_at, std::int64_t days, std::int64_t hard_limit);
// PublishError when the clients of the site's current release, or the clients that install the
// tree (`next`), require a freshness signature that `freshness` does not make.
void require_freshness_clients_check(const SiteRelease& current, const std::optional<MinisignPublicKey>& next,
                                     const std::optional<MinisignKeyPair>& freshness, bool rotate);

}  // namespace brellium::publisher
