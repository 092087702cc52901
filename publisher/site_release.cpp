// What the site offers now on a channel and which keys its clients trust, and the checks that
// keep a new signature acceptable to them: shared by pack and resign, read by verify.
#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <iostream>
#include <memory>

#include "launcher/base/errors.h"
#include "launcher/base/json_record.h"
#include "launcher/base/text.h"
#include "launcher/download/chunk_map.h"
#include "launcher/download/download_limits.h"
#include "launcher/download/sha256_file.h"
#include "launcher/signing/minisign.h"
#include "launcher/signing/signed_response.h"
#include "launcher/update_check/version.h"
#include "launcher/update_check/version_offer.h"
#include "launcher/update_check/version_service.h"
#include "publisher/publisher.h"

namespace brellium::publisher {

namespace {

// Bounds the unpacked bytes, not the compressed size, so a small archive entry cannot expand
// without end in memory.
constexpr std::size_t VERSION_FILE_LIMIT = 1024 * 1024;

// Lets unique_ptr release the reader on each return and throw; archive_read_free also closes the
// opened file.
struct ReaderDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};

// Only these lower-case prefixes count. Other text holding "://" is refused separately by
// check_chunk_map and check_response_against_site before it is taken as a site path.
bool is_absolute_address(const std::string& url) {
  return url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0;
}

bool holds(const std::vector<MinisignKeyId>& ids, const MinisignKeyId& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

std::string id_list(const std::vector<MinisignKeyId>& ids) {
  std::string text;
  for (const auto& id : ids) text += (text.empty() ? "" : ", ") + key_id_text(id);
  return text;
}

// Joins the pieces parse_version yields, giving the version as the launcher compares it. A text
// that differs from its own result, as "1.02" does from "1.2", would be ordered otherwise than it
// looks.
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

std::vector<MinisignKeyId> key_ids(const std::vector<MinisignPublicKey>& keys) {
  std::vector<MinisignKeyId> ids;
  for (const auto& key : keys) ids.push_back(key.key_id);
  return ids;
}

std::vector<MinisignKeyId> key_ids(const std::vector<MinisignKeyPair>& pairs) {
  std::vector<MinisignKeyId> ids;
  for (const auto& pair : pairs) ids.push_back(pair.public_key.key_id);
  return ids;
}

// Walks the archive's entries in order and parses the first version.json at an accepted depth.
// Later matches are not looked at, and nothing is unpacked to disk.
Record read_package_version_json(const fs::path& zip) {
  std::unique_ptr<archive, ReaderDeleter> reader(archive_read_new());
  if (!reader) throw PublishError("cannot allocate an archive reader");
  archive_read_support_format_zip_seekable(reader.get());
  if (archive_read_open_filename(reader.get(), zip.string().c_str(), 64 * 1024) != ARCHIVE_OK) {
    throw PublishError("cannot read " + path_to_utf8(zip) + " as a ZIP archive");
  }
  archive_entry* entry = nullptr;
  while (archive_read_next_header(reader.get(), &entry) == ARCHIVE_OK) {
    const char* name = archive_entry_pathname_utf8(entry);
    const std::string n = name ? name : "";
    // The client root is the archive's top or its single top-level directory.
    const std::size_t slash = n.find('/');
    // The slash is the first one in the name, so "client/version.json" matches, while
    // "client/data/version.json" leaves "/data/version.json" and is skipped.
    if (n != "version.json" && !(slash != std::string::npos && n.substr(slash) == "/version.json")) continue;
    std::string bytes;
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int r;
    while ((r = archive_read_data_block(reader.get(), &block, &size, &offset)) == ARCHIVE_OK) {
      bytes.append(static_cast<const char*>(block), size);
      // Tested after every block, so memory stays within the limit plus one block even when the
      // entry's header gives a wrong size.
      if (bytes.size() > VERSION_FILE_LIMIT)
        throw PublishError(path_to_utf8(zip) + ": version.json is larger than 1 MiB");
    }
    // The loop ends on any result but ARCHIVE_OK. Only ARCHIVE_EOF means the entry was read whole;
    // a partly read file must not reach the parser.
    if (r != ARCHIVE_EOF) throw PublishError("cannot read version.json in " + path_to_utf8(zip));
    try {
      return parse_json_text(bytes, /*allow_bom=*/true);
    } catch (const Failure& e) {
      throw PublishError("version.json in " + path_to_utf8(zip) + ": " + e.what());
    }
  }
  throw PublishError(path_to_utf8(zip) + " holds no version.json");
}

// Maps a relative download_url to a file under the site. An empty or absolute address gives
// nullopt, which callers must tell apart themselves.
std::optional<fs::path> package_on_site(const fs::path& site, const Record& response) {
  std::string url = trim_space(member_text(response, "download_url"));
  if (url.empty() || is_absolute_address(url)) return std::nullopt;
  // Leading slashes must go: joining a rooted path with / would discard the site folder. With the
  // query cut off too, "/files/a.zip?x=1" becomes files/a.zip under the site.
  url.erase(0, url.find_first_not_of('/'));
  if (const std::size_t end = url.find_first_of("?#"); end != std::string::npos) url.resize(end);
  return site / fs::path(url);
}

// Collects what is known without refusing anything: a missing file leaves its flag false, a
// response that cannot be read or parsed leaves its reason in read_failure, and an unreadable
// package leaves the client keys unset. Callers that need more, such as read_signed_site_release,
// turn these into errors.
SiteRelease read_site_release(const fs::path& site, const std::string& channel, bool staged) {
  SiteRelease current;
  current.response_file = staged ? staged_response_path(site, channel) : response_path(site, channel);
  current.signature_file = signature_path_for(current.response_file);
  current.present = fs::exists(current.response_file);
  current.is_signed = fs::exists(current.signature_file);
  // Read before the test for the response, so a signature file left without its response still
  // supplies its keys and signing time.
  if (current.is_signed) {
    try {
      for (const MinisignSignature& signature : parse_signatures(read_file_bytes(current.signature_file))) {
        // The newest signing time of either role: clients' floors follow the freshness time.
        if (!is_freshness_signature(signature)) current.signed_with.push_back(signature.key_id);
        try {
          // The maximum is kept over all signatures. One with an unreadable trusted comment adds
          // no time, but a release signature has already had its key id recorded above.
          current.signed_at = std::max(current.signed_at, parse_trusted_comment(signature.trusted_comment).timestamp);
        } catch (const LauncherError&) {
        }
      }
    } catch (const Failure&) {
      // An unreadable signature tells nothing about keys or times.
    }
  }
  if (!current.present) return current;
  try {
    current.response_bytes = read_file_bytes(current.response_file);
    current.response = parse_version_response(current.response_bytes);
  } catch (const Failure& e) {
    current.read_failure = e.what();
    return current;
  }
  current.version = member_text(current.response, "version", "");
  // Package keys can be read only when the package lies on this site. For one on another server
  // client_keys stays unset and keys_clients_trust falls back to the signers.
  if (auto package = package_on_site(site, current.response); package && fs::exists(*package)) {
    try {
      const Record client = read_package_version_json(*package);
      current.client_keys = required_public_keys(client);
      current.client_freshness_key = freshness_key_of(client);
    } catch (const std::exception&) {
      // Unknown: the signature's keys stand for what clients hold.
    }
  }
  return current;
}

// The keys inside the offered package come first, since clients that install it hold those from
// then on. An empty result means nothing is known to be trusted, and require_keys_clients_trust
// then demands nothing.
std::vector<MinisignKeyId> keys_clients_trust(const SiteRelease& current) {
  if (current.client_keys && !current.client_keys->empty()) return key_ids(*current.client_keys);
  // Clients that have not installed the current release yet checked it with these.
  return current.signed_with;
}

KeyFlags key_rotation_flags(const Arguments& arguments) {
  return {arguments.has("lost-key"), arguments.has("retire-key")};
}

// Two separate conditions protect clients. At least one signing key must be trusted by those that
// installed the current release, and every key that signed the current response must sign again,
// for clients that hold only that one. Each has its own flags to waive it.
void require_keys_clients_trust(const SiteRelease& current, const std::vector<MinisignKeyPair>& signing,
                                KeyFlags flags) {
  const std::vector<MinisignKeyId> trusted = keys_clients_trust(current);
  // With no trusted key on record, as for a first release, there is no client to lock out, so even
  // an unsigned response passes.
  if (trusted.empty()) return;
  const std::vector<MinisignKeyId> signing_ids = key_ids(signing);
  const std::string release = current.version.empty() ? std::string("release") : "release " + current.version;
  if (signing.empty()) {
    throw PublishError("the site's current " + release + " tells its clients to trust key " + id_list(trusted) +
                       ": they refuse an unsigned response; pass --key");
  }
  // One shared key is enough here, because a client accepts a response when any key it trusts has
  // signed it.
  const bool any =
      std::any_of(signing_ids.begin(), signing_ids.end(), [&](const auto& id) { return holds(trusted, id); });
  if (!any && !flags.lost_key) {
    throw PublishError(
        "the site's current " + release + " tells its clients to trust key " + id_list(trusted) +
        ", but this is signed only with key " + id_list(signing_ids) +
        ": every client that installed it would refuse this response and every later one signed like it, at every "
        "check (clients below the start gate could no longer start). Sign with the key they trust (--key; several "
        "--key options sign with each). If that secret key is lost, no release can reach those clients through the "
        "update site any more: they must be reinstalled by hand (see \"Lost key\" in docs/update-server.md); pass "
        "--lost-key only to publish for clients reinstalled with the new key");
  }
  std::vector<MinisignKeyId> left_out;
  // Say the current response is signed by A and B, its package trusts both, and only B signs now.
  // The test above passes through B, but A lands in left_out and needs --retire-key. The second
  // holds() keeps a key with several signatures from being listed twice.
  for (const auto& id : current.signed_with) {
    if (!holds(signing_ids, id) && !holds(left_out, id)) left_out.push_back(id);
  }
  // --lost-key waives this as well, since a lost key cannot sign again; --retire-key waives only
  // this condition and not the one above.
  if (!left_out.empty() && !flags.lost_key && !flags.retire_key) {
    throw PublishError("the current response is also signed with key " + id_list(left_out) +
                       ", which does not sign this one: clients that hold only that key would fail every check from "
                       "then on. Sign with it as well (--key), or pass --retire-key once every client has installed "
                       "a release that trusts another of the signing keys (see \"Key rotation\", step 4, in "
                       "docs/update-server.md)");
  }
}

void require_later_signature(const SiteRelease& current, std::int64_t signed_at, bool allow_older) {
  // Zero means that no signing time could be read, so there is nothing to compare with. An equal
  // time passes: only a strictly earlier one is refused.
  if (current.signed_at == 0 || signed_at >= current.signed_at || allow_older) return;
  throw PublishError("the signing time " + std::to_string(signed_at) + " is older than the site's current signature (" +
                     std::to_string(current.signed_at) +
                     "): clients that accepted that one refuse an older one (either this machine's clock is behind or "
                     "the current signature was made by a clock that ran ahead; pass --allow-older-signature when it "
                     "was the latter: clients ignore signing times more than a day beyond their own clock)");
}

std::int64_t expires_days_from(const Arguments& arguments) {
  const auto text = arguments.value("expires");
  if (!text) {
    // The default depends on whether a freshness key is given on the command line, not on what the
    // site's current signature holds.
    return arguments.has("freshness-key") ? DEFAULT_RELEASE_EXPIRES_DAYS_WITH_FRESHNESS : DEFAULT_EXPIRES_DAYS;
  }
  // The order matters: length and digits are tested before std::stoll runs, so it can neither
  // throw nor overflow. A sign, a space or a decimal point is refused, and "000" fails as less
  // than 1.
  if (text->empty() || text->size() > 6 || text->find_first_not_of("0123456789") != std::string::npos ||
      std::stoll(*text) < 1) {
    throw PublishError("--expires needs a whole number of days, at least 1");
  }
  const std::int64_t days = std::stoll(*text);
  // Six digits still allow 999999 days, so the upper bound needs this test of its own. It also
  // keeps the later multiplication by 86400 far from overflowing.
  if (days > EXPIRES_DAYS_LIMIT) {
    throw PublishError("--expires " + *text + " is beyond " + std::to_string(EXPIRES_DAYS_LIMIT) +
                       " days (ten years): a response that never expires gives no protection against a frozen server");
  }
  return days;
}

void require_mirror_address(const std::string& mirror) {
  if (!is_absolute_address(mirror)) {
    throw PublishError("mirror " + mirror +
                       " is not an absolute http:// or https:// address (clients use mirrors unchanged)");
  }
}

// The count includes the package's own address, so callers pass the number of mirrors plus one;
// the message subtracts it again.
void require_address_count(std::size_t addresses) {
  if (addresses > DOWNLOAD_ADDRESS_LIMIT) {
    throw PublishError(std::to_string(addresses) + " download addresses (the package and " +
                       std::to_string(addresses - 1) + " mirrors) are more than the " +
                       std::to_string(DOWNLOAD_ADDRESS_LIMIT) + " a client tries: the rest would never be used");
  }
}

std::int64_t rollout_percent_from(const std::string& text, const std::string& what) {
  // At most three digits reach std::stoi, so it cannot overflow. "100" and "007" pass, the latter
  // as 7, while "101", "-1" and "5%" are refused.
  if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(text) > 100) {
    throw PublishError(what + " needs a whole number of per cent from 0 (halt) to 100 (every client), not \"" + text +
                       "\"");
  }
  return std::stoi(text);
}

// Adds its findings to the report instead of throwing, so that one run shows every problem. Each
// later test is guarded by a version being there, so a missing one is reported once.
void check_response_versions(const Record& response, Findings& report) {
  const std::string version = member_text(response, "version", "");
  if (version.empty()) report.fail("the response has no version");
  if (!version.empty() && !is_usable_version_text(version))
    report.fail("version " + version + " cannot be used as a file name");
  if (!version.empty() && as_ordered(version) != version) {
    report.fail("version " + version + " reads as " + as_ordered(version) + " under the launcher's version ordering");
  }
  // The names stand in order of preference. An absent or empty one is passed over and the next
  // tried, so only the first with a value is checked.
  for (const char* name : {"minimum_supported_version", "min_supported_version", "min_supported"}) {
    if (member_absent_or_empty(response, name)) continue;
    const std::string minimum = member_text(response, name);
    if (as_ordered(minimum) != minimum) {
      report.fail(std::string(name) + " " + minimum + " reads as " + as_ordered(minimum) +
                  " under the launcher's version ordering");
    }
    // A minimum equal to the offered version is fine: 2.0 with version 2.0 passes, 2.1 with
    // version 2.0 fails.
    if (!version.empty() && compare_versions(minimum, version) > 0) {
      report.fail(std::string(name) + " " + minimum + " is above the offered version " + version +
                  ": clients would be downgraded and reinstall it at every check");
    }
    break;  // the launcher reads the first one present
  }
}

namespace {

// download_mirrors as pack writes them: a list of absolute http(s) addresses, at most the number a
// client tries.
void check_mirrors(const Record& response, Findings& report) {
  const auto mirrors = response.find("download_mirrors");
  if (mirrors == response.end() || is_empty_value(*mirrors)) return;
  if (!mirrors->is_array()) {
    report.fail("download_mirrors is not a list of addresses");
    return;
  }
  for (const Record& element : *mirrors) {
    // An element that is no string is shown as its JSON text, so the message can still name it.
    // Each bad element gets its own failure and the loop goes on.
    const std::string url = element.is_string() ? trim_space(element.get<std::string>()) : element.dump();
    try {
      if (!element.is_string()) throw PublishError("mirror " + url + " is not an address");
      require_mirror_address(url);
    } catch (const PublishError& e) {
      report.fail(e.what());
    }
  }
  try {
    // The package counts as one address, so three mirrors make four. The requirement functions
    // throw for their other callers; here the message is turned into a finding.
    require_address_count(1 + mirrors->size());
  } catch (const PublishError& e) {
    report.fail(e.what());
  }
}

// chunk_map_url and chunk_map_sha256 as pack writes them: both or neither; a map on the site must
// match its digest and describe the offered package.
void check_chunk_map(const fs::path& site, const Record& response, Findings& report) {
  const std::string url = trim_space(member_text(response, "chunk_map_url", ""));
  // Digests are compared as lower-case text, so a response that writes its hex digits in upper
  // case still matches.
  const std::string digest = to_lower_ascii(trim_space(member_text(response, "chunk_map_sha256", "")));
  if (url.empty()) {
    if (!digest.empty()) report.fail("the response has chunk_map_sha256 but no chunk_map_url");
    return;
  }
  if (digest.empty()) {
    report.fail("the response has chunk_map_url but no chunk_map_sha256");
    return;
  }
  if (is_absolute_address(url)) {
    report.note("the chunk map " + url + " lies on another server: not checked");
    return;
  }
  if (url.find("://") != std::string::npos) {
    report.fail("chunk_map_url " + url + " is neither relative nor an http:// or https:// address");
    return;
  }
  Record addressed = Record::object();
  addressed["download_url"] = url;
  // Wrapping the address in a record lets the map follow the same path rules as the package. The
  // result always holds a value, since empty and absolute addresses have returned above.
  const fs::path file = *package_on_site(site, addressed);
  if (!fs::exists(file)) {
    report.fail("the chunk map " + path_to_utf8(file) + " is not on the site");
    return;
  }
  try {
    const std::string bytes = read_file_bytes(file);
    // The digest is taken over the raw bytes before they are parsed. A file that is not the one
    // the response names is reported as such, not as a malformed map.
    if (digest_hex(sha256_bytes(bytes.data(), bytes.size())) != digest) {
      report.fail("the chunk map " + path_to_utf8(file) + " does not match the response's chunk_map_sha256");
      return;
    }
    const ChunkMap map = parse_chunk_map(bytes);
    if (digest_hex(map.package_sha256) != to_lower_ascii(trim_space(member_text(response, "sha256", "")))) {
      report.fail("the chunk map " + path_to_utf8(file) + " describes another package than the response's sha256");
    }
  } catch (const Failure& e) {
    report.fail("the chunk map " + path_to_utf8(file) + ": " + e.what());
  }
}

}  // namespace

// Runs every check it can and collects the results in the report; it returns early only where the
// later checks need a package file it cannot reach. Failures mean the response should not be
// signed, notes mark what was left unchecked.
void check_response_against_site(const fs::path& site, const Record& response, Findings& report) {
  check_response_versions(response, report);
  check_mirrors(response, report);
  check_chunk_map(site, response, report);
  const std::string version = member_text(response, "version", "");
  const std::string digest = to_lower_ascii(trim_space(member_text(response, "sha256", "")));
  if (digest.empty()) report.fail("the response has no sha256");
  if (const auto rollout = response.find("rollout_percent"); rollout != response.end()) {
    // The type test comes first, so the comparisons only ever see an integer: 50 passes, while
    // 50.0, "50" and null fail. An absent member is allowed.
    if (!rollout->is_number_integer() || *rollout < 0 || *rollout > 100)
      report.fail("rollout_percent " + rollout->dump() + " is not a whole number from 0 to 100");
  }
  const auto size = response.find("size");
  // Both forms are accepted because the JSON library keeps unsigned and signed integers as
  // separate types: a parsed 10 is unsigned, a 10 set from a signed variable is not. A negative,
  // fractional or quoted size fails.
  if (size != response.end() && !size->is_number_unsigned() && !(size->is_number_integer() && *size >= 0)) {
    report.fail("the response's size " + size->dump() + " is not a whole number of bytes");
  }
  const std::string url = trim_space(member_text(response, "download_url"));
  if (url.empty()) {
    report.fail("the response has no download_url");
    return;
  }
  if (!is_absolute_address(url) && url.find("://") != std::string::npos) {
    report.fail("download_url " + url + " is neither relative nor an http:// or https:// address");
    return;
  }
  const auto package = package_on_site(site, response);
  // Empty addresses and other schemes have returned by now, so no path here means an http(s)
  // address on another server.
  if (!package) {
    report.note("the package " + url + " lies on another server: not checked");
    return;
  }
  if (!fs::exists(*package)) {
    report.fail("the package " + package->string() + " is not on the site");
    return;
  }
  // A missing digest has been reported above; skipping the comparison avoids a second failure for
  // the same cause.
  if (!digest.empty() && sha256_file(*package) != digest) {
    report.fail("the package " + package->string() + " does not match the response's sha256");
  }
  // The size is optional. When given it is compared as decimal text, and a mismatch is reported
  // even if the digest already failed.
  if (!member_absent_or_empty(response, "size") &&
      member_text(response, "size") != std::to_string(fs::file_size(*package))) {
    report.fail("the package " + package->string() + " has " + std::to_string(fs::file_size(*package)) +
                " bytes, the response says " + member_text(response, "size"));
  }
  try {
    const Record client = read_package_version_json(*package);
    // The texts must be identical, not merely equal in version order: a package marked "1.2.0"
    // does not serve a response for "1.2".
    if (member_text(client, "version", "") != version) {
      report.fail("the package holds client " + member_text(client, "version", "(no version)") + ", not " + version);
    }
  } catch (const PublishError& e) {
    report.fail(e.what());
  }
}

// Looks at the folders leading to the response as well as the two files, because whoever can write
// a folder can replace the files in it. Only the write bit for other users counts; group
// permission is not examined.
void require_folder_only_you_write(const fs::path& site, const SiteRelease& current) {
  for (const fs::path& path :
       {site, site / "api", current.response_file.parent_path(), current.response_file, current.signature_file}) {
    std::error_code ec;
    // symlink_status examines the path itself and not the target of a link. A path that does not
    // exist, such as the signature file of an unsigned response, is passed over.
    const fs::file_status status = fs::symlink_status(path, ec);
    if (ec || !fs::exists(status)) continue;
    if ((status.permissions() & fs::perms::others_write) != fs::perms::none) {
      throw PublishError(path_to_utf8(path) +
                         " can be written by every user of this machine: never re-sign a folder others can write (they "
                         "could put an older genuine release back for it to refresh). Remove the permission "
                         "(chmod o-w) or sign a copy only you write");
    }
  }
}

// The strict form of read_site_release: a missing or unreadable response becomes an error, so
// callers can rely on response_bytes and the parsed response. A missing signature is not refused
// here.
SiteRelease read_signed_site_release(const fs::path& site, const std::string& channel) {
  SiteRelease current = read_site_release(site, channel);
  if (!current.present)
    throw PublishError("there is no version response " + path_to_utf8(current.response_file) + " to sign");
  if (!current.read_failure.empty()) {
    throw PublishError("cannot read the version response " + path_to_utf8(current.response_file) + ": " +
                       current.read_failure);
  }
  return current;
}

void check_response_as_pack_would(const fs::path& site, const SiteRelease& current) {
  Findings findings;
  check_response_against_site(site, current.response, findings);
  // Notes are printed even when failures follow. The failures are gathered into a single error, so
  // all of them can be mended before the next attempt.
  for (const auto& note : findings.notes) std::cout << "note: " << note << "\n";
  if (findings.failures.empty()) return;
  std::string text;
  for (const auto& f : findings.failures) text += "\n  " + f;
  throw PublishError("the version response " + path_to_utf8(current.response_file) +
                     " would hurt clients; fix it (or publish with pack) before signing it:" + text);
}

// The site is read and its permissions checked before any secret key is opened, so a refused
// folder costs no password derivation. load_freshness_key receives the release keys and must
// therefore run before they are moved into the result.
ResignInputs read_resign_inputs(const Arguments& arguments, const fs::path& site) {
  std::string channel = arguments.value("channel").value_or("stable");
  SiteRelease current = read_signed_site_release(site, channel);
  require_folder_only_you_write(site, current);
  const std::int64_t days = expires_days_from(arguments);
  std::vector<MinisignKeyPair> keys = load_signing_keys(arguments);
  std::optional<MinisignKeyPair> freshness = load_freshness_key(arguments, keys);
  // run_resign and run_rollout unpack this by position with structured bindings, so the order of
  // the fields is part of the contract.
  return {std::move(channel), std::move(current), days, std::move(keys), std::move(freshness)};
}

}  // namespace brellium::publisher
