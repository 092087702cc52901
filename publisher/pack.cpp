// pack: turns a client tree into the package, the channel's version response and its signature on
// the update site, or refuses, writing nothing, when the release would hurt clients.
#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include "launcher/base/errors.h"
#include "launcher/base/json_record.h"
#include "launcher/download/chunk_map.h"
#include "launcher/download/content_chunker.h"
#include "launcher/download/sha256_file.h"
#include "launcher/install/install_package.h"
#include "launcher/install/package_extract.h"
#include "launcher/passes/apply_update.h"
#include "launcher/signing/signed_response.h"
#include "launcher/update_check/version.h"
#include "launcher/update_check/version_service.h"
#include "publisher/publisher.h"

namespace brellium::publisher {

namespace {

constexpr std::int64_t DEFAULT_EXPIRES_DAYS = 30;

// The version text as the launcher's ordering reads it ("1.0.73-rc1" reads as "1.0.731").
std::string as_ordered(const std::string& version) {
  std::string text;
  for (const std::string& piece : parse_version(version)) text += (text.empty() ? "" : ".") + piece;
  return text;
}

void require_plain_version(const std::string& version, const std::string& what) {
  const std::string read = as_ordered(version);
  if (read != version) {
    throw PublishError(what + " " + version + " reads as " + read +
                       " under the launcher's version ordering (letters and leading zeros are dropped): write it as "
                       "plain dotted numbers");
  }
}

std::int64_t whole_number(const std::string& text, const std::string& option) {
  if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789") != std::string::npos) {
    throw PublishError(option + " needs a whole number, not \"" + text + "\"");
  }
  return std::stoll(text);
}

// The items of the client tree's top level the package would carry.
std::vector<std::string> top_level_items(const fs::path& client_dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(client_dir)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_directory() && (name == "__pycache__" || name == ".launcher")) continue;
    if (!entry.is_directory() && entry.path().extension() == ".pyc") continue;
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

int run_pack(const std::vector<std::string>& args) {
  const Arguments a = parse_arguments(
      args, {"site", "channel", "minimum", "mirror", "key", "password-file", "expires", "signed-at"},
      {"allow-downgrade", "rotate-key"});
  if (a.positional.size() != 1) throw PublishError("pack needs exactly one CLIENT_DIR");
  const fs::path client_dir = a.positional[0];
  const auto site_option = a.value("site");
  if (!site_option) throw PublishError("pack needs --site SITE_DIR");
  const fs::path site = *site_option;
  if (!fs::is_directory(client_dir)) throw PublishError("client tree " + client_dir.string() + " is not a directory");

  // The client's own version.json: what every client that installs this release will run with.
  Record client;
  try {
    client = read_json_file(client_dir / "version.json");
  } catch (const Failure& e) {
    throw PublishError("cannot read the client's version.json: " + std::string(e.what()));
  }
  if (!client.is_object()) throw PublishError("the client's version.json does not hold a JSON object");
  if (member_absent_or_empty(client, "version")) throw PublishError("the client's version.json has no version");
  if (member_absent_or_empty(member_object(client, "auth"), "server_url")) {
    throw PublishError("the client's version.json has no auth.server_url: every client updated to it could never update again");
  }
  if (member_absent_or_empty(client, "ui_engine")) {
    throw PublishError("the client's version.json has no ui_engine: every client updated to it would be refused a start whenever an update check fails");
  }
  const std::string version = member_text(client, "version");
  if (!is_usable_version_text(version)) throw PublishError("version " + version + " cannot be used as a file name");
  require_plain_version(version, "version");

  // The launcher's own package validation, on the tree as it will be unpacked.
  try {
    const fs::path root = find_package_root(client_dir);
    if (fs::weakly_canonical(root) != fs::weakly_canonical(client_dir)) {
      throw LauncherError("version.json and run_app.py must lie at the top of the client tree");
    }
    validate_package(root, version);
  } catch (const Failure& e) {
    throw PublishError("the client tree fails the launcher's package validation: " + std::string(e.what()));
  }
  std::vector<std::string> unmanaged;
  for (const std::string& name : top_level_items(client_dir)) {
    if (std::find(MANAGED_ITEMS.begin(), MANAGED_ITEMS.end(), name) == MANAGED_ITEMS.end()) unmanaged.push_back(name);
  }
  if (!unmanaged.empty()) {
    std::string list;
    for (const auto& n : unmanaged) list += (list.empty() ? "" : ", ") + n;
    throw PublishError("the client tree holds top-level items the launcher never installs: " + list);
  }

  const std::string channel = a.value("channel").value_or(member_text(client, "channel", "stable"));
  const fs::path response_file = response_path(site, channel);
  const fs::path signature_file = signature_path_for(response_file);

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
      throw PublishError("mirror " + mirror + " is not an absolute http:// or https:// address (clients use mirrors unchanged)");
    }
    if (std::find(mirrors.begin(), mirrors.end(), mirror) == mirrors.end()) mirrors.push_back(mirror);
  }

  // What the site offers now.
  const bool site_is_signed = fs::exists(signature_file);
  if (fs::exists(response_file) && !a.has("allow-downgrade")) {
    Record current;
    try {
      current = parse_version_response(read_file_bytes(response_file));
    } catch (const Failure& e) {
      throw PublishError("cannot read the version response the site offers now (" + response_file.string() +
                         "): " + e.what() + " (pass --allow-downgrade to replace it anyway)");
    }
    const std::string offered = member_text(current, "version", "0.0.0");
    if (compare_versions(version, offered) <= 0) {
      throw PublishError("version " + version + " is not newer than " + offered + ", which the site already offers on channel " +
                         channel + " (pass --allow-downgrade to publish it anyway)");
    }
  }

  // Keys: the key that signs this response, and the key this release's clients will require.
  std::optional<MinisignPublicKey> client_key;
  try {
    client_key = required_public_key(client);
  } catch (const LauncherError& e) {
    throw PublishError(std::string("the client's version.json: ") + e.what());
  }
  std::optional<MinisignKeyPair> signing_key;
  if (auto key_file = a.value("key")) signing_key = load_secret_key(*key_file, password_from(a));
  if (client_key && !signing_key) {
    throw PublishError("the client's version.json holds update.public_key but no --key was given: its clients would refuse every unsigned response");
  }
  if (!signing_key && site_is_signed) {
    throw PublishError("the site's current response is signed (" + signature_file.string() +
                       "): clients that hold a key would refuse an unsigned one; pass --key");
  }
  if (client_key && signing_key && client_key->key_id != signing_key->public_key.key_id && !a.has("rotate-key")) {
    throw PublishError("the client's update.public_key (key " + key_id_text(client_key->key_id) +
                       ") differs from the signing key (key " + key_id_text(signing_key->public_key.key_id) +
                       "): clients would reject every later update signed with this key (pass --rotate-key when "
                       "this release hands clients over to that key)");
  }
  if (client_key && signing_key && client_key->key_id == signing_key->public_key.key_id &&
      client_key->key != signing_key->public_key.key) {
    throw PublishError("the client's update.public_key has the signing key's id but another key");
  }
  std::int64_t expires_days = DEFAULT_EXPIRES_DAYS;
  if (auto e = a.value("expires")) expires_days = whole_number(*e, "--expires");
  if (expires_days < 1) throw PublishError("--expires needs at least 1 day");
  std::int64_t signed_at = unix_now();
  if (auto s = a.value("signed-at")) {
    signed_at = whole_number(*s, "--signed-at");
    if (signed_at > unix_now() + 300) {
      throw PublishError("--signed-at lies in the future: clients would refuse every later signature until then");
    }
  }

  // Everything is built in a scratch directory on the site's file system, then moved into place:
  // the package first, the signature next and the version response last.
  std::error_code ec;
  fs::create_directories(site, ec);
  if (ec) throw PublishError("cannot create " + site.string() + ": " + ec.message());
  TempDirectory scratch{site / (".brellium_publish-" + std::to_string(unix_now()) + "-" + std::to_string(std::rand()))};
  fs::create_directories(scratch.path, ec);
  if (ec) throw PublishError("cannot create " + scratch.path.string() + ": " + ec.message());

  const std::string package_name = "brellium_client_" + version + ".zip";
  const fs::path package_scratch = scratch.path / package_name;
  write_package_zip(client_dir, package_scratch);
  // The chunk map of the package, for clients that rebuild it from an older package they hold.
  ChunkMap chunk_map;
  chunk_map.chunks = chunk_file(package_scratch, {}, &chunk_map.package_sha256);
  chunk_map.package_size = fs::file_size(package_scratch);
  const std::string digest = digest_hex(chunk_map.package_sha256);
  const std::string chunk_map_bytes = serialize_chunk_map(chunk_map);
  const std::string chunk_map_digest = digest_hex(sha256_bytes(chunk_map_bytes.data(), chunk_map_bytes.size()));
  const std::string chunk_map_name = package_name + ".chunks";
  const fs::path chunk_map_file = site / "files" / chunk_map_name;
  const fs::path package_file = site / "files" / package_name;
  const bool package_present = fs::exists(package_file);
  if (package_present && sha256_file(package_file) != digest) {
    throw PublishError("the site already holds a different " + package_file.string() +
                       ": clients may be downloading it; publish under a new version");
  }

  Record response = Record::object();
  response["version"] = version;
  response["download_url"] = "files/" + package_name;
  if (!mirrors.empty()) {
    Record list = Record::array();
    for (const auto& m : mirrors) list.push_back(m + (m.back() == '/' ? package_name : ""));
    response["download_mirrors"] = list;
  }
  response["sha256"] = digest;
  response["chunk_map_url"] = "files/" + chunk_map_name;
  response["chunk_map_sha256"] = chunk_map_digest;
  if (!minimum.empty()) response["minimum_supported_version"] = minimum;
  const std::string response_bytes = response.dump(2) + "\n";
  std::string signature_text;
  if (signing_key) signature_text = sign_response(*signing_key, response_bytes, channel, signed_at, expires_days);

  // Publish.
  if (!package_present) {
    fs::create_directories(package_file.parent_path(), ec);
    if (ec) throw PublishError("cannot create " + package_file.parent_path().string() + ": " + ec.message());
    fs::rename(package_scratch, package_file, ec);
    if (ec) throw PublishError("cannot move the package into place: " + ec.message());
  }
  // The map is a function of the package's bytes: rewriting it for a package already there changes
  // nothing.
  write_file_atomically(chunk_map_file, chunk_map_bytes);
  if (signing_key) write_file_atomically(signature_file, signature_text);
  write_file_atomically(response_file, response_bytes);

  std::cout << "package  " << package_file.string() << (package_present ? " (already on the site, unchanged)" : "") << "\n"
            << "sha256   " << digest << "\n"
            << "chunks   " << chunk_map_file.string() << " (" << chunk_map.chunks.size() << " chunks, "
            << chunk_map_bytes.size() << " bytes)\n"
            << "response " << response_file.string() << " (channel " << channel << ", version " << version << ")\n";
  if (signing_key) {
    std::cout << "signed   " << signature_file.string() << " with key " << key_id_text(signing_key->public_key.key_id)
              << ", expires in " << expires_days << " days\n";
  } else {
    std::cout << "unsigned (no --key): clients with update.public_key would refuse it\n";
  }
  if (client_key && signing_key && client_key->key_id != signing_key->public_key.key_id) {
    std::cout << "key rotation: clients that install " << version << " require key " << key_id_text(client_key->key_id)
              << " from their next check on; sign every later release with it\n";
  }
  if (channel != member_text(client, "channel", "stable")) {
    std::cout << "note: the client's own channel is " << member_text(client, "channel", "stable")
              << ": clients that install it ask that channel from then on\n";
  }
  return 0;
}

}  // namespace brellium::publisher
