// pack: turns a client tree into the package, the channel's version response and its signature on
// the update site, or refuses, writing nothing, when the release would hurt clients. run_pack is
// the sequence of its checks, each a function below that reads what the ones before it found
// into one Release, then the build in a scratch directory and the publication.
#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include "launcher/base/errors.h"
#include "launcher/base/json_record.h"
#include "launcher/base/text.h"
#include "launcher/download/chunk_map.h"
#include "launcher/download/content_chunker.h"
#include "launcher/download/download_limits.h"
#include "launcher/download/sha256_file.h"
#include "launcher/install/install_package.h"
#include "launcher/install/package_check.h"
#include "launcher/signing/signed_response.h"
#include "launcher/update_check/version.h"
#include "launcher/update_check/version_offer.h"
#include "launcher/update_check/version_service.h"
#include "publisher/publisher.h"

namespace brellium::publisher {

namespace {

// What pack has read and decided so far.
struct Release {
  Arguments a;
  fs::path client_dir;
  fs::path site;
  Record client;  // the tree's version.json
  std::string version;
  std::string channel;         // the channel published to
  std::string client_channel;  // the channel the tree's clients ask from then on
  std::string minimum;
  std::optional<std::int64_t> rollout;  // --rollout: the share of clients offered the release
  std::vector<std::string> mirrors;
  SiteRelease current;  // what the site offers now on `channel`
  std::int64_t expires_days = DEFAULT_EXPIRES_DAYS;
  std::int64_t signed_at = 0;
  std::vector<MinisignPublicKey> client_keys;  // what the tree's clients will trust
  std::vector<MinisignKeyPair> signing_keys;
  std::optional<MinisignPublicKey> client_freshness;  // the freshness key the tree's clients require
  std::optional<MinisignKeyPair> freshness;           // --freshness-key
  std::int64_t freshness_days = DEFAULT_FRESHNESS_EXPIRES_DAYS;
  std::int64_t freshness_expires = 0;
  bool hands_over = false;  // the tree's keys hold none of the signing keys (--rotate-key)
};

// The files a release is made of, built in the scratch directory.
struct Built {
  std::string package_name;
  fs::path package_scratch;
  fs::path package_file;
  bool package_present = false;  // an identical package already lies on the site
  fs::path chunk_map_file;
  std::string chunk_map_bytes;
  std::size_t chunk_count = 0;
  std::string digest;
  std::string response_bytes;
  std::string signature_text;
};

// Digits only, so "-5", "1e3" and " 7" are refused instead of being partly read. The limit of 12
// characters keeps the largest value, 999999999999, well inside 64 bits, so std::stoll cannot
// overflow.
std::int64_t whole_number(const std::string& text, const std::string& option) {
  if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789") != std::string::npos) {
    throw PublishError(option + " needs a whole number, not \"" + text + "\"");
  }
  return std::stoll(text);
}

// The items of the client tree's top level the package would carry.
std::vector<std::string> top_level_items(const fs::path& client_dir) {
  // The two skip rules below repeat left_out in package_zip.cpp and must change together with it.
  // Otherwise the check against MANAGED_ITEMS would refuse an item the package omits, or overlook
  // one it carries.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(client_dir)) {
    const std::string name = path_to_utf8(entry.path().filename());
    if (entry.is_directory() && (name == "__pycache__" || name == ".launcher")) continue;
    if (!entry.is_directory() && entry.path().extension() == ".pyc") continue;
    names.push_back(name);
  }
  // Directory iteration has no defined order; sorting keeps the refusal message the same from run
  // to run.
  std::sort(names.begin(), names.end());
  return names;
}

// The client's own version.json: what every client that installs this release will run with.
void read_client_tree(Release& r) {
  if (r.a.positional.size() != 1) throw PublishError("pack needs exactly one CLIENT_DIR");
  r.client_dir = r.a.positional[0];
  const auto site = r.a.value("site");
  if (!site) throw PublishError("pack needs --site SITE_DIR");
  r.site = *site;
  if (!fs::is_directory(r.client_dir))
    throw PublishError("client tree " + path_to_utf8(r.client_dir) + " is not a directory");
  r.client = read_client_version_file(r.client_dir / "version.json");
  if (member_absent_or_empty(r.client, "version")) throw PublishError("the client's version.json has no version");
  if (member_absent_or_empty(member_object(r.client, "auth"), "server_url")) {
    throw PublishError(
        "the client's version.json has no auth.server_url: every client updated to it could never update again");
  }
  if (member_absent_or_empty(r.client, "ui_engine")) {
    throw PublishError(
        "the client's version.json has no ui_engine: every client updated to it would be refused a start whenever an "
        "update check fails");
  }
  r.version = member_text(r.client, "version");
  if (!is_usable_version_text(r.version)) throw PublishError("version " + r.version + " cannot be used as a file name");
  require_plain_version(r.version, "version");
  r.client_channel = member_text(r.client, "channel", "stable");
  r.channel = r.a.value("channel").value_or(r.client_channel);
  response_path(r.site, r.channel);  // refuses an unusable channel name
  r.client_keys = client_release_keys(r.client);
  r.client_freshness = client_freshness_key(r.client, r.client_keys);
}

// The launcher's own package validation, on the tree as it will be unpacked.
void check_package_layout(const Release& r) {
  for (const char* file : {"version.json", "run_app.py"}) {
    if (!fs::exists(r.client_dir / file)) {
      throw PublishError("the client tree has no " + std::string(file) + " at its top (" + path_to_utf8(r.client_dir) +
                         "): it does not look like a client package");
    }
  }
  try {
    const fs::path root = find_package_root(r.client_dir);
    if (fs::weakly_canonical(root) != fs::weakly_canonical(r.client_dir)) {
      throw LauncherError("version.json and run_app.py must lie at the top of the client tree");
    }
    validate_package(root, r.version);
  } catch (const Failure& e) {
    throw PublishError("the client tree fails the launcher's package validation: " + std::string(e.what()));
  }
  if (r.a.has("whole-client")) return;  // checked with the keys (check_whole_client)
  std::vector<std::string> unmanaged;
  for (const std::string& name : top_level_items(r.client_dir)) {
    if (std::find(MANAGED_ITEMS.begin(), MANAGED_ITEMS.end(), name) == MANAGED_ITEMS.end()) unmanaged.push_back(name);
  }
  if (!unmanaged.empty()) {
    std::string list;
    for (const auto& n : unmanaged) list += (list.empty() ? "" : ", ") + n;
    throw PublishError("the client tree holds top-level items the launcher never installs: " + list);
  }
}

void check_minimum_and_mirrors(Release& r) {
  r.minimum = r.a.value("minimum").value_or("");
  if (!r.minimum.empty()) {
    require_plain_version(r.minimum, "minimum version");
    if (compare_versions(r.minimum, r.version) > 0) {
      throw PublishError("minimum version " + r.minimum + " is above the offered version " + r.version +
                         ": clients would reinstall or be downgraded at every start");
    }
  }
  if (auto rollout = r.a.value("rollout")) r.rollout = rollout_percent_from(*rollout, "--rollout");
  for (const std::string& mirror : r.a.values("mirror")) {
    require_mirror_address(mirror);
    if (std::find(r.mirrors.begin(), r.mirrors.end(), mirror) == r.mirrors.end()) r.mirrors.push_back(mirror);
  }
  require_address_count(1 + r.mirrors.size());
}

// The version must be newer than what the site offers now on the channel.
void check_against_current(Release& r) {
  r.current = read_site_release(r.site, r.channel);
  if (!r.current.present || r.a.has("allow-downgrade")) return;
  if (!r.current.read_failure.empty()) {
    throw PublishError("cannot read the version response the site offers now (" +
                       path_to_utf8(r.current.response_file) + "): " + r.current.read_failure +
                       " (pass --allow-downgrade to replace it anyway)");
  }
  const std::string offered = member_text(r.current.response, "version", "0.0.0");
  if (compare_versions(r.version, offered) <= 0) {
    throw PublishError("version " + r.version + " is not newer than " + offered +
                       ", which the site already offers on channel " + r.channel +
                       " (pass --allow-downgrade to publish it anyway)");
  }
}

// A client that installs the release asks its own channel from then on: that channel must have a
// response on the site (or be the one published now).
void check_client_channel(const Release& r) {
  if (r.client_channel == r.channel || r.a.has("new-channel")) return;
  const fs::path response = response_path(r.site, r.client_channel);
  if (fs::exists(response)) return;
  throw PublishError("the client's channel is " + r.client_channel + ", but the site has no response for it (" +
                     path_to_utf8(response) + "): every client that installs " + r.version +
                     " would ask that channel from then on and fail each check with 404. Fix the channel in the "
                     "client's version.json, publish that channel first, or pass --new-channel");
}

void check_signing_time(Release& r) {
  r.expires_days = expires_days_from(r.a);
  r.signed_at = unix_now();
  if (auto s = r.a.value("signed-at")) {
    r.signed_at = whole_number(*s, "--signed-at");
    if (r.signed_at > unix_now() + 300) {
      throw PublishError(
          "--signed-at lies in the future: clients that accept it would refuse honest later signatures for up to a "
          "day");
    }
  }
}

// The keys that sign this response, and the keys this release's clients will trust.
void check_signing_keys(Release& r) {
  r.signing_keys = load_signing_keys(r.a);
  const std::vector<MinisignKeyId> client_ids = key_ids(r.client_keys);
  const std::vector<MinisignKeyId> signing_ids = key_ids(r.signing_keys);
  if (!r.client_keys.empty() && r.signing_keys.empty()) {
    throw PublishError(
        "the client's version.json holds update.public_key but no --key was given: its clients would refuse every "
        "unsigned response");
  }
  if (r.client_keys.empty() && (r.current.is_signed || !keys_clients_trust(r.current).empty()) &&
      !r.a.has("drop-key")) {
    throw PublishError(
        "the client's version.json has no update.public_key, but the site's current response is signed: every client "
        "that installs " +
        r.version +
        " would from then on accept unsigned responses and trust the server (and TLS) "
        "alone. Put update.public_key into the client's version.json, or pass --drop-key if that is what you mean");
  }
  if (r.signing_keys.empty() && r.current.is_signed) {
    throw PublishError("the site's current response is signed (" + path_to_utf8(r.current.signature_file) +
                       "): clients that hold a key would refuse an unsigned one; pass --key");
  }
  require_keys_clients_trust(r.current, r.signing_keys, key_rotation_flags(r.a));
  for (const auto& client_key : r.client_keys) {
    for (const auto& pair : r.signing_keys) {
      if (client_key.key_id == pair.public_key.key_id && client_key.key != pair.public_key.key) {
        throw PublishError("the client's update.public_key has the signing key's id (" +
                           key_id_text(client_key.key_id) + ") but another key");
      }
    }
  }
  r.hands_over = !r.client_keys.empty() && !r.signing_keys.empty() &&
                 std::none_of(signing_ids.begin(), signing_ids.end(), [&](const MinisignKeyId& id) {
                   return std::find(client_ids.begin(), client_ids.end(), id) != client_ids.end();
                 });
  if (r.hands_over && !r.a.has("rotate-key")) {
    throw PublishError("the client's update.public_key (key " + id_list(client_ids) +
                       ") holds none of the signing keys: every "
                       "client that installs " +
                       r.version +
                       " would refuse every later response signed like this one. "
                       "For a rotation without a gap list the old and the new key in update.public_key and sign with "
                       "both (see \"Key rotation\" in docs/update-server.md); pass --rotate-key only when every later "
                       "release will be signed with one of the client's keys");
  }
  if (!r.signing_keys.empty()) require_later_signature(r.current, r.signed_at, r.a.has("allow-older-signature"));
}

// The freshness key: what the current release's clients and the tree's clients require.
void check_freshness_key(Release& r) {
  r.freshness = load_freshness_key(r.a, r.signing_keys);
  r.freshness_days = freshness_days_from(r.a);
  if (r.freshness && r.signing_keys.empty()) {
    throw PublishError("--freshness-key without --key: a freshness signature only keeps a release signature alive");
  }
  require_signature_count(r.signing_keys.size() + (r.freshness ? 1 : 0));
  require_freshness_clients_check(r.current, r.client_freshness, r.freshness, r.a.has("rotate-key"));
  if (r.freshness) {
    r.freshness_expires = capped_freshness_expiry(r.signed_at, r.freshness_days, r.signed_at + r.expires_days * 86400);
  }
}

// The package, its chunk map, the response and its signature, in `scratch` (the package) and in
// memory (the rest).
Built build_release(const Release& r, const fs::path& scratch) {
  Built b;
  b.package_name = "brellium_client_" + r.version + ".zip";
  b.package_scratch = scratch / b.package_name;
  write_package_zip(r.client_dir, b.package_scratch);
  // The chunk map of the package, for clients that rebuild it from an older package they hold.
  ChunkMap chunk_map;
  chunk_map.chunks = chunk_file(b.package_scratch, {}, &chunk_map.package_sha256);
  chunk_map.package_size = fs::file_size(b.package_scratch);
  b.chunk_count = chunk_map.chunks.size();
  b.digest = digest_hex(chunk_map.package_sha256);
  b.chunk_map_bytes = serialize_chunk_map(chunk_map);
  const std::string chunk_map_digest = digest_hex(sha256_bytes(b.chunk_map_bytes.data(), b.chunk_map_bytes.size()));
  const std::string chunk_map_name = b.package_name + ".chunks";
  b.chunk_map_file = r.site / "files" / chunk_map_name;
  b.package_file = r.site / "files" / b.package_name;
  b.package_present = fs::exists(b.package_file);
  if (b.package_present && sha256_file(b.package_file) != b.digest) {
    throw PublishError("the site already holds a different " + path_to_utf8(b.package_file) +
                       ": clients may be downloading it; publish under a new version");
  }

  Record response = Record::object();
  response["version"] = r.version;
  response["download_url"] = "files/" + b.package_name;
  if (!r.mirrors.empty()) {
    Record list = Record::array();
    for (const auto& m : r.mirrors) list.push_back(m + (m.back() == '/' ? b.package_name : ""));
    response["download_mirrors"] = list;
  }
  response["sha256"] = b.digest;
  response["chunk_map_url"] = "files/" + chunk_map_name;
  response["chunk_map_sha256"] = chunk_map_digest;
  // Signed with the rest: the launcher stops a download at this size and refuses any other.
  response["size"] = static_cast<std::uint64_t>(chunk_map.package_size);
  if (!r.minimum.empty()) response["minimum_supported_version"] = r.minimum;
  // Signed with the rest: the share of clients (by their rollout_id) offered this release.
  if (r.rollout) response["rollout_percent"] = *r.rollout;
  // Signed with the rest: the package is a whole client, its launcher and runtime included.
  if (r.a.has("whole-client")) response["whole_client"] = true;
  b.response_bytes = response.dump(2) + "\n";
  if (!r.signing_keys.empty())
    b.signature_text = sign_response(r.signing_keys, b.response_bytes, r.channel, r.signed_at, r.expires_days);
  if (r.freshness)
    b.signature_text += sign_freshness(*r.freshness, b.response_bytes, r.channel, r.signed_at, r.freshness_expires);
  return b;
}

// The package first, the chunk map, the signature next and the version response last.
void publish_release(const Release& r, const Built& b) {
  std::error_code ec;
  if (!b.package_present) {
    fs::create_directories(b.package_file.parent_path(), ec);
    if (ec) throw PublishError("cannot create " + path_to_utf8(b.package_file.parent_path()) + ": " + ec.message());
    fs::rename(b.package_scratch, b.package_file, ec);
    if (ec) throw PublishError("cannot move the package into place: " + ec.message());
  }
  // The map is a function of the package's bytes: rewriting it for a package already there changes
  // nothing.
  write_file_atomically(b.chunk_map_file, b.chunk_map_bytes);
  // A staged release lies beside the live one, where no client asks.
  const fs::path response_file = r.a.has("stage") ? staged_response_path(r.site, r.channel) : r.current.response_file;
  const fs::path signature_file = signature_path_for(response_file);
  if (r.a.has("stage")) {
    std::error_code removed;
    fs::remove(signature_file, removed);  // an unsigned staged release leaves no older signature beside it
  }
  if (!r.signing_keys.empty()) write_file_atomically(signature_file, b.signature_text);
  write_file_atomically(response_file, b.response_bytes);
}

void report_release(const Release& r, const Built& b) {
  std::cout << "package  " << path_to_utf8(b.package_file)
            << (b.package_present ? " (already on the site, unchanged)" : "") << "\n"
            << "sha256   " << b.digest << "\n"
            << "chunks   " << path_to_utf8(b.chunk_map_file) << " (" << b.chunk_count << " chunks, "
            << b.chunk_map_bytes.size() << " bytes)\n"
            << "response "
            << path_to_utf8(r.a.has("stage") ? staged_response_path(r.site, r.channel) : r.current.response_file)
            << " (channel " << r.channel << ", version " << r.version << (r.a.has("stage") ? ", staged" : "") << ")\n";
  if (r.a.has("stage")) {
    std::cout << "staged   no client sees it: check it with verify SERVER_URL --staged, then publish it with "
                 "brellium_publish promote --site "
              << path_to_utf8(r.site) << (r.channel == "stable" ? "" : " --channel " + r.channel) << "\n";
  }
  if (r.rollout) {
    std::cout << "rollout  " << *r.rollout << " % of the clients"
              << (*r.rollout == 0 ? " (halted: no client is offered it)" : "")
              << "; change it with brellium_publish rollout\n";
  }
  if (!r.signing_keys.empty()) {
    std::cout << "signed   "
              << path_to_utf8(signature_path_for(r.a.has("stage") ? staged_response_path(r.site, r.channel)
                                                                  : r.current.response_file))
              << " with key " << id_list(key_ids(r.signing_keys)) << ", expires in " << r.expires_days << " days\n";
  } else {
    std::cout << "unsigned (no --key): clients with update.public_key would refuse it\n";
  }
  if (r.freshness) {
    std::cout << "fresh    signed with freshness key " << key_id_text(r.freshness->public_key.key_id) << ", expires "
              << utc_text(r.freshness_expires) << " (refresh it with resign --freshness-key)\n";
  }
  if (r.hands_over) {
    std::cout << "key rotation: clients that install " << r.version << " require key "
              << id_list(key_ids(r.client_keys)) << " from their next check on; sign every later release with it\n";
  }
  if (r.client_keys.empty() && !r.signing_keys.empty()) {
    std::cout << "note: clients that install " << r.version
              << " hold no key: they accept unsigned responses from then on\n";
  }
  if (r.channel != r.client_channel) {
    std::cout << "note: the client's own channel is " << r.client_channel
              << ": clients that install it ask that channel from then on\n";
  }
}

}  // namespace

int run_pack(const std::vector<std::string>& args) {
  Release r;
  r.a = parse_arguments(args, "pack");
  read_client_tree(r);
  check_package_layout(r);
  check_minimum_and_mirrors(r);
  check_against_current(r);
  check_client_channel(r);
  check_signing_time(r);
  check_signing_keys(r);
  check_freshness_key(r);
  if (r.a.has("whole-client")) {
    check_whole_client_tree(r.client_dir, top_level_items(r.client_dir), !r.signing_keys.empty(),
                            !r.client_keys.empty());
  }

  // Everything is built in a scratch directory on the site's file system, then moved into place.
  std::error_code ec;
  fs::create_directories(r.site, ec);
  if (ec) throw PublishError("cannot create " + path_to_utf8(r.site) + ": " + ec.message());
  TempDirectory scratch{r.site /
                        (".brellium_publish-" + std::to_string(unix_now()) + "-" + std::to_string(std::rand()))};
  fs::create_directories(scratch.path, ec);
  if (ec) throw PublishError("cannot create " + path_to_utf8(scratch.path) + ": " + ec.message());
  const Built built = build_release(r, scratch.path);
  publish_release(r, built);
  report_release(r, built);
  return 0;
}

}  // namespace brellium::publisher
