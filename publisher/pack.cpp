// pack: turns a client tree into the package, the channel's version response and its signature on
// the update site, or refuses, writing nothing, when the release would hurt clients.
#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include "launcher/base/text.h"
#include "launcher/base/errors.h"
#include "launcher/base/json_record.h"
#include "launcher/download/chunk_map.h"
#include "launcher/download/content_chunker.h"
#include "launcher/download/download_limits.h"
#include "launcher/download/sha256_file.h"
#include "launcher/install/install_package.h"
#include "launcher/install/package_check.h"
#include "launcher/passes/apply_update.h"
#include "launcher/signing/signed_response.h"
#include "launcher/update_check/version.h"
#include "launcher/update_check/version_service.h"
#include "publisher/publisher.h"

namespace brellium::publisher {

namespace {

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

}  // namespace

// The order is deliberate: the tree, the options, the current release and the keys are checked
// before the site is touched. The one check that needs the finished package, a different file
// under the same name, runs while the work is still in the scratch directory.
int run_pack(const std::vector<std::string>& args) {
  const Arguments a =
      parse_arguments(args, {"site", "channel", "minimum", "mirror", "key", "password-file", "expires", "signed-at"},
                      {"allow-downgrade", "rotate-key", "drop-key", "lost-key", "allow-older-signature"});
  if (a.positional.size() != 1) throw PublishError("pack needs exactly one CLIENT_DIR");
  const fs::path client_dir = a.positional[0];
  const auto site_option = a.value("site");
  if (!site_option) throw PublishError("pack needs --site SITE_DIR");
  const fs::path site = *site_option;
  if (!fs::is_directory(client_dir))
    throw PublishError("client tree " + path_to_utf8(client_dir) + " is not a directory");

  // The client's own version.json: what every client that installs this release will run with.
  Record client;
  try {
    client = read_json_file(client_dir / "version.json");
  } catch (const Failure& e) {
    throw PublishError("cannot read the client's version.json: " + std::string(e.what()));
  }
  // Valid JSON need not be an object: "[1, 2]" parses too and is turned away here, ahead of the
  // member lookups that follow.
  if (!client.is_object()) throw PublishError("the client's version.json does not hold a JSON object");
  if (member_absent_or_empty(client, "version")) throw PublishError("the client's version.json has no version");
  if (member_absent_or_empty(member_object(client, "auth"), "server_url")) {
    throw PublishError(
        "the client's version.json has no auth.server_url: every client updated to it could never update again");
  }
  if (member_absent_or_empty(client, "ui_engine")) {
    throw PublishError(
        "the client's version.json has no ui_engine: every client updated to it would be refused a start whenever an "
        "update check fails");
  }
  const std::string version = member_text(client, "version");
  // The version becomes part of the package's file name and download address, hence the first
  // check. The second refuses text that the ordering reads differently: "2-beta3" is read as 23
  // and would rank above 3.0.
  if (!is_usable_version_text(version)) throw PublishError("version " + version + " cannot be used as a file name");
  require_plain_version(version, "version");

  // The launcher's own package validation, on the tree as it will be unpacked.
  for (const char* file : {"version.json", "run_app.py"}) {
    // Looking for both files first gives a message that names the missing one, before the
    // launcher's more general validation runs.
    if (!fs::exists(client_dir / file)) {
      throw PublishError("the client tree has no " + std::string(file) + " at its top (" + path_to_utf8(client_dir) +
                         "): it does not look like a client package");
    }
  }
  try {
    const fs::path root = find_package_root(client_dir);
    // Both sides are made canonical so that two spellings of one directory, such as "tree" and
    // "tree/../tree", compare equal. The root has to be client_dir itself because
    // write_package_zip packs from there with an empty prefix.
    if (fs::weakly_canonical(root) != fs::weakly_canonical(client_dir)) {
      throw LauncherError("version.json and run_app.py must lie at the top of the client tree");
    }
    validate_package(root, version);
  } catch (const Failure& e) {
    throw PublishError("the client tree fails the launcher's package validation: " + std::string(e.what()));
  }
  std::vector<std::string> unmanaged;
  // Names are gathered before refusing, so that one run reports all the unwanted items and not
  // just the first.
  for (const std::string& name : top_level_items(client_dir)) {
    if (std::find(MANAGED_ITEMS.begin(), MANAGED_ITEMS.end(), name) == MANAGED_ITEMS.end()) unmanaged.push_back(name);
  }
  if (!unmanaged.empty()) {
    std::string list;
    for (const auto& n : unmanaged) list += (list.empty() ? "" : ", ") + n;
    throw PublishError("the client tree holds top-level items the launcher never installs: " + list);
  }

  // An explicit --channel wins, then the channel in the client's version.json, then "stable". The
  // choice decides only which response file is written; the version.json inside the package keeps
  // its own channel.
  const std::string channel = a.value("channel").value_or(member_text(client, "channel", "stable"));
  const fs::path response_file = response_path(site, channel);
  const fs::path signature_file = signature_path_for(response_file);

  // An empty --minimum counts as not given. A minimum equal to the version passes; with version
  // 1.0.68, a minimum of 1.0.100 is refused, since pieces compare as numbers and 100 is above 68.
  const std::string minimum = a.value("minimum").value_or("");
  if (!minimum.empty()) {
    require_plain_version(minimum, "minimum version");
    if (compare_versions(minimum, version) > 0) {
      throw PublishError("minimum version " + minimum + " is above the offered version " + version +
                         ": clients would reinstall or be downgraded at every start");
    }
  }
  std::vector<std::string> mirrors;
  for (const std::string& mirror : a.values("mirror")) {
    if (mirror.rfind("http://", 0) != 0 && mirror.rfind("https://", 0) != 0) {
      throw PublishError("mirror " + mirror +
                         " is not an absolute http:// or https:// address (clients use mirrors unchanged)");
    }
    // Repeated mirrors are dropped by exact text, keeping the order given, so a duplicate does not
    // use up one of the limited download addresses.
    if (std::find(mirrors.begin(), mirrors.end(), mirror) == mirrors.end()) mirrors.push_back(mirror);
  }
  // The extra 1 stands for the package's own download_url, which shares the limit with the
  // mirrors.
  if (1 + mirrors.size() > DOWNLOAD_ADDRESS_LIMIT) {
    throw PublishError(std::to_string(1 + mirrors.size()) + " download addresses (the package and " +
                       std::to_string(mirrors.size()) + " mirrors) are more than the " +
                       std::to_string(DOWNLOAD_ADDRESS_LIMIT) + " a client tries: the rest would never be used");
  }

  // What the site offers now.
  const SiteRelease current = read_site_release(site, channel);
  // --allow-downgrade skips both refusals below: the one for an unreadable current response and
  // the one for a version that is not newer.
  if (current.present && !a.has("allow-downgrade")) {
    if (!current.read_failure.empty()) {
      throw PublishError("cannot read the version response the site offers now (" + path_to_utf8(response_file) +
                         "): " + current.read_failure + " (pass --allow-downgrade to replace it anyway)");
    }
    // A current response without a version counts as 0.0.0, so a version above zero passes.
    // Equality is refused by value, not by text: publishing "1.0" over "1.0.0" fails because the
    // two compare as equal.
    const std::string offered = member_text(current.response, "version", "0.0.0");
    if (compare_versions(version, offered) <= 0) {
      throw PublishError("version " + version + " is not newer than " + offered +
                         ", which the site already offers on channel " + channel +
                         " (pass --allow-downgrade to publish it anyway)");
    }
  }

  const std::int64_t expires_days = expires_days_from(a);
  std::int64_t signed_at = unix_now();
  if (auto s = a.value("signed-at")) {
    signed_at = whole_number(*s, "--signed-at");
    // Five minutes of clock difference are tolerated: a time 300 seconds ahead passes and one 301
    // seconds ahead is refused.
    if (signed_at > unix_now() + 300) {
      throw PublishError(
          "--signed-at lies in the future: clients that accept it would refuse honest later signatures for up to a "
          "day");
    }
  }

  // Keys: the keys that sign this response, and the keys this release's clients will trust.
  std::vector<MinisignPublicKey> client_keys;
  try {
    // These keys come from the tree being packed, so they are what clients trust after installing
    // it. What installed clients trust now is derived from the current release.
    client_keys = required_public_keys(client);
  } catch (const LauncherError& e) {
    throw PublishError(std::string("the client's version.json: ") + e.what());
  }
  const std::vector<MinisignKeyPair> signing_keys = load_signing_keys(a);
  const std::vector<MinisignKeyId> client_ids = key_ids(client_keys);
  const std::vector<MinisignKeyId> signing_ids = key_ids(signing_keys);
  // This and the next two checks sort out missing keys. Client keys without a signing key are
  // refused here. Signing keys without client keys are allowed if the current release involves no
  // keys, or with --drop-key, and lead to a note at the end.
  if (!client_keys.empty() && signing_keys.empty()) {
    throw PublishError(
        "the client's version.json holds update.public_key but no --key was given: its clients would refuse every "
        "unsigned response");
  }
  if (client_keys.empty() && (current.is_signed || !keys_clients_trust(current).empty()) && !a.has("drop-key")) {
    throw PublishError(
        "the client's version.json has no update.public_key, but the site's current response is signed: every client "
        "that installs " +
        version +
        " would from then on accept unsigned responses and trust the server (and TLS) "
        "alone. Put update.public_key into the client's version.json, or pass --drop-key if that is what you mean");
  }
  // Both key lists are empty if this refuses, because client keys without signing keys were turned
  // away above. --drop-key gets past the previous check but not this one: clients already
  // installed may still hold a key, so the release that drops it must itself be signed.
  if (signing_keys.empty() && current.is_signed) {
    throw PublishError("the site's current response is signed (" + path_to_utf8(signature_file) +
                       "): clients that hold a key would refuse an unsigned one; pass --key");
  }
  // This looks at clients that run the current release, whereas the checks on client_keys look at
  // those that will install the new one. A key rotation has to satisfy both groups.
  require_keys_clients_trust(current, signing_keys, a.has("lost-key"));
  for (const auto& client_key : client_keys) {
    for (const auto& pair : signing_keys) {
      // The other comparisons here go by key id alone, so a different key under the same id would
      // pass as a match in hands_over. Comparing the key itself rules that out first.
      if (client_key.key_id == pair.public_key.key_id && client_key.key != pair.public_key.key) {
        throw PublishError("the client's update.public_key has the signing key's id (" +
                           key_id_text(client_key.key_id) + ") but another key");
      }
    }
  }
  // True only when the two sets have no id in common. Clients holding {A, B} with signer A, or
  // clients holding {B} with signers {A, B}, share a key and need no flag; clients holding {B}
  // with signer A alone are handed over.
  const bool hands_over = !client_keys.empty() && !signing_keys.empty() &&
                          std::none_of(signing_ids.begin(), signing_ids.end(), [&](const MinisignKeyId& id) {
                            return std::find(client_ids.begin(), client_ids.end(), id) != client_ids.end();
                          });
  if (hands_over && !a.has("rotate-key")) {
    throw PublishError("the client's update.public_key (key " + id_list(client_ids) +
                       ") holds none of the signing keys: every "
                       "client that installs " +
                       version +
                       " would refuse every later response signed like this one. "
                       "For a rotation without a gap list the old and the new key in update.public_key and sign with "
                       "both (see \"Key rotation\" in docs/update-server.md); pass --rotate-key only when every later "
                       "release will be signed with one of the client's keys");
  }
  if (!signing_keys.empty()) require_later_signature(current, signed_at, a.has("allow-older-signature"));

  // Everything is built in a scratch directory on the site's file system, then moved into place:
  // the package first, the signature next and the version response last.
  std::error_code ec;
  fs::create_directories(site, ec);
  if (ec) throw PublishError("cannot create " + path_to_utf8(site) + ": " + ec.message());
  // The destructor of scratch removes the directory on every return or exception from here on. It
  // lies below the site because fs::rename cannot move a file across file systems.
  TempDirectory scratch{site / (".brellium_publish-" + std::to_string(unix_now()) + "-" + std::to_string(std::rand()))};
  fs::create_directories(scratch.path, ec);
  if (ec) throw PublishError("cannot create " + path_to_utf8(scratch.path) + ": " + ec.message());

  const std::string package_name = "brellium_client_" + version + ".zip";
  const fs::path package_scratch = scratch.path / package_name;
  write_package_zip(client_dir, package_scratch);
  // The chunk map of the package, for clients that rebuild it from an older package they hold.
  ChunkMap chunk_map;
  // chunk_file also fills in package_sha256 through the pointer, so this call has to come before
  // the digest and the serialized map are derived from it.
  chunk_map.chunks = chunk_file(package_scratch, {}, &chunk_map.package_sha256);
  chunk_map.package_size = fs::file_size(package_scratch);
  const std::string digest = digest_hex(chunk_map.package_sha256);
  const std::string chunk_map_bytes = serialize_chunk_map(chunk_map);
  const std::string chunk_map_digest = digest_hex(sha256_bytes(chunk_map_bytes.data(), chunk_map_bytes.size()));
  const std::string chunk_map_name = package_name + ".chunks";
  const fs::path chunk_map_file = site / "files" / chunk_map_name;
  const fs::path package_file = site / "files" / package_name;
  // The package name carries no channel, so channels share one file per version. An identical
  // package is accepted, which allows a command to be repeated or a version to be offered on a
  // second channel; sorted entries and fixed times in the archive are what let a rebuild match.
  const bool package_present = fs::exists(package_file);
  if (package_present && sha256_file(package_file) != digest) {
    throw PublishError("the site already holds a different " + path_to_utf8(package_file) +
                       ": clients may be downloading it; publish under a new version");
  }

  Record response = Record::object();
  response["version"] = version;
  // A relative address keeps the response independent of the site's host name and is also what
  // package_on_site needs to find the file.
  response["download_url"] = "files/" + package_name;
  if (!mirrors.empty()) {
    Record list = Record::array();
    // A mirror ending in "/" is taken as a directory and gets the package name appended; one
    // without it is used as the full address of the file. back() is valid because the prefix check
    // leaves no empty mirror.
    for (const auto& m : mirrors) list.push_back(m + (m.back() == '/' ? package_name : ""));
    response["download_mirrors"] = list;
  }
  response["sha256"] = digest;
  response["chunk_map_url"] = "files/" + chunk_map_name;
  response["chunk_map_sha256"] = chunk_map_digest;
  // Signed with the rest: the launcher stops a download at this size and refuses any other.
  response["size"] = static_cast<std::uint64_t>(fs::file_size(package_scratch));
  if (!minimum.empty()) response["minimum_supported_version"] = minimum;
  // The response is turned into bytes once, and the same string is signed and later written. The
  // closing newline is part of what the signature covers, so changing the text after signing would
  // invalidate it.
  const std::string response_bytes = response.dump(2) + "\n";
  std::string signature_text;
  if (!signing_keys.empty())
    signature_text = sign_response(signing_keys, response_bytes, channel, signed_at, expires_days);

  // Publish.
  if (!package_present) {
    fs::create_directories(package_file.parent_path(), ec);
    if (ec) throw PublishError("cannot create " + path_to_utf8(package_file.parent_path()) + ": " + ec.message());
    // Renaming puts the finished archive under its public name in one step, so a partly written
    // package does not show up there. If the package was already present, the new copy stays in
    // scratch and is deleted with it.
    fs::rename(package_scratch, package_file, ec);
    if (ec) throw PublishError("cannot move the package into place: " + ec.message());
  }
  // The map is a function of the package's bytes: rewriting it for a package already there changes
  // nothing.
  write_file_atomically(chunk_map_file, chunk_map_bytes);
  if (!signing_keys.empty()) write_file_atomically(signature_file, signature_text);
  // This write is what announces the version, and the files it names are in place by now. A
  // failure in an earlier step leaves the previous response file untouched.
  write_file_atomically(response_file, response_bytes);

  std::cout << "package  " << path_to_utf8(package_file) << (package_present ? " (already on the site, unchanged)" : "")
            << "\n"
            << "sha256   " << digest << "\n"
            << "chunks   " << path_to_utf8(chunk_map_file) << " (" << chunk_map.chunks.size() << " chunks, "
            << chunk_map_bytes.size() << " bytes)\n"
            << "response " << path_to_utf8(response_file) << " (channel " << channel << ", version " << version
            << ")\n";
  if (!signing_keys.empty()) {
    std::cout << "signed   " << path_to_utf8(signature_file) << " with key " << id_list(signing_ids) << ", expires in "
              << expires_days << " days\n";
  } else {
    std::cout << "unsigned (no --key): clients with update.public_key would refuse it\n";
  }
  // Reached only with --rotate-key, since the check above refuses a handover without it.
  if (hands_over) {
    std::cout << "key rotation: clients that install " << version << " require key " << id_list(client_ids)
              << " from their next check on; sign every later release with it\n";
  }
  if (client_keys.empty() && !signing_keys.empty()) {
    std::cout << "note: clients that install " << version
              << " hold no key: they accept unsigned responses from then on\n";
  }
  // Happens when --channel differs from the packed version.json: the release is offered on one
  // channel, but its clients follow the other after installing.
  if (channel != member_text(client, "channel", "stable")) {
    std::cout << "note: the client's own channel is " << member_text(client, "channel", "stable")
              << ": clients that install it ask that channel from then on\n";
  }
  return 0;
}

}  // namespace brellium::publisher
