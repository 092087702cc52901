// brellium_publish pack refuses every release that would hurt clients, and writes nothing then.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "launcher/base/json_record.h"
#include "launcher/download/chunk_map.h"
#include "launcher/download/sha256_file.h"
#include "launcher/install/test_archives.h"
#include "launcher/signing/minisign.h"
#include "launcher/signing/signing_crypto.h"
#include "tests/support/run_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/update_site.h"

namespace fs = std::filesystem;
using brellium::Record;
using brellium::testing::make_key_pair;
using brellium::testing::ProcessOutcome;
using brellium::testing::public_key_line;
using brellium::testing::run_publisher;
using brellium::testing::slurp;
using brellium::testing::TempDir;
using brellium::testing::unwrapped;
using brellium::testing::write_file;

namespace {

// Every file below `dir` with its bytes.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  // Directories get an entry of their own, so an empty directory left behind counts as a change
  // too, which a map of files alone would miss. Keys are paths relative to `dir`, and two
  // snapshots are equal only when the same paths hold the same bytes.
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    files[fs::relative(e.path(), dir).string()] = e.is_regular_file() ? slurp(e.path()) : "<dir>";
  }
  return files;
}

// The key id the public key file's comment names.
std::string key_id(const std::string& pub) {
  const std::string text = slurp(pub);
  // The id is taken as the 16 characters right before the first line end, so the comment line has
  // to finish with it. Without any line end the start would wrap far past the text and substr
  // would throw.
  const std::size_t end = text.find('\n');
  return text.substr(end - 16, 16);
}

// A signature of the response file below `site` made by hand with the secret key `key`
// (unencrypted), with `comment` as its trusted comment, replacing the signature file.
void sign_by_hand(const fs::path& site, const std::string& key, const std::string& comment,
                  const std::string& name = "version") {
  const brellium::MinisignKeyPair pair =
      brellium::unlock_secret_key(brellium::parse_secret_key_file(slurp(key)), std::nullopt);
  const std::string bytes = slurp(site / "api" / "app" / name);
  write_file(site / "api" / "app" / (name + ".minisig"),
             brellium::format_signature(brellium::sign_minisign(pair, bytes, comment, "by hand")));
}

std::string comment_now(const std::string& extra = "") {
  const std::int64_t now = std::time(nullptr);
  return "timestamp:" + std::to_string(now) + "\texpires:" + std::to_string(now + 86400) + "\tchannel:stable" + extra;
}

class Publisher : public ::testing::Test {
 protected:
  // A failed ASSERT here is fatal, so gtest skips the test body instead of running it against a
  // half-built site.
  void SetUp() override {
    // The loop variable is a std::string, not the const char* of the list, so that `name + ".pub"`
    // concatenates.
    for (const std::string name : {"k1", "k2"})
      ASSERT_FALSE(make_key_pair(key(name + ".pub"), key(name + ".key")).empty());
    // The site offers 1.0.70, signed with k1.
    make_client(tmp_.path() / "released", "1.0.70", [](Record&) {});
    // No --channel is given, so the release goes to the stable channel, whose response the tests
    // read at api/app/version. It is signed at the current time, which is what makes the later
    // case with --signed-at 1000 older than the current signature.
    ProcessOutcome r =
        run_publisher({"pack", (tmp_.path() / "released").string(), "--site", site().string(), "--key", key("k1.key")});
    ASSERT_EQ(r.exit_status, 0) << r.output;
  }

  // Only builds a path and creates nothing, so it serves both for the files made in SetUp and for
  // those a test adds, such as tool.key. It returns a string because the result goes straight into
  // argument lists.
  std::string key(const std::string& name) { return (tmp_.path() / "keys" / name).string(); }
  fs::path site() { return tmp_.path() / "site"; }

  // Writes a small client tree that pack accepts, trusting k1 alone. `edit` runs after the
  // defaults are set and before version.json is written, so a caller can erase or replace any
  // field, the version included.
  void make_client(const fs::path& dir, const std::string& version, const std::function<void(Record&)>& edit) {
    Record v = Record::object();
    v["version"] = version;
    v["channel"] = "stable";
    v["ui_engine"] = "html";
    v["auth"] = {{"server_url", "https://updates.example.invalid"}};
    v["update"] = {{"public_key", public_key_line(tmp_.path() / "keys" / "k1.pub")}};
    edit(v);
    write_file(dir / "version.json", v.dump(2) + "\n");
    write_file(dir / "run_app.py", "print('client')\n");
    write_file(dir / "brellium_app" / "__init__.py", "");
    // The non-ASCII directory and file names are there for the package listing test, which checks
    // that they arrive in the zip flagged as UTF-8.
    write_file(dir / "资料" / "表.txt", "data");
  }

  // Runs the tool with `args_on(copy)` against a fresh copy of the site called `name`, after
  // `site_edit` (when given) changed it: the tool refuses with `message` and the copy stays byte for
  // byte as it was. The tool's outcome.
  ProcessOutcome expect_refused_on_copy(const std::string& name, const std::function<void(const fs::path&)>& site_edit,
                                        const std::function<std::vector<std::string>(const fs::path&)>& args_on,
                                        const std::string& message) {
    const fs::path copy = tmp_.path() / name;
    fs::copy(site(), copy, fs::copy_options::recursive);
    if (site_edit) site_edit(copy);
    const std::vector<std::string> args = args_on(copy);
    const auto before = snapshot(copy);
    ProcessOutcome r = run_publisher(args);
    EXPECT_EQ(r.exit_status, 2) << r.output;
    EXPECT_NE(unwrapped(r.output).find(message), std::string::npos) << r.output;
    EXPECT_EQ(snapshot(copy), before) << "the site changed";
    return r;
  }

  // Keys, the site, its copies and the client trees all lie below this directory. make_client does
  // not clear its target, so each tree needs a name of its own, or files of an earlier release
  // would stay in it.
  TempDir tmp_;
};

// Every refusal of pack and resign, each run on a fresh copy of the site (after the case's own
// edit of it): the site is byte for byte what it was.
TEST_F(Publisher, RefusesReleasesThatWouldHurtClientsAndWritesNothing) {
  struct Case {
    const char* what;
    std::string version;
    std::function<void(Record&)> edit;
    std::function<void(const fs::path&)> tree;
    std::vector<std::string> args;
    std::string message;
    bool resign = false;                                  // resign --site SITE args, else pack TREE --site SITE args
    std::function<void(const fs::path&)> site_edit = {};  // applied to the site copy before the run
  };
  auto none = [](Record&) {};
  auto same = [](const fs::path&) {};
  const std::vector<std::string> k1{"--key", key("k1.key")};
  const std::vector<std::string> k2{"--key", key("k2.key")};
  auto mirror_args = [](int count) {
    std::vector<std::string> args;
    for (int i = 0; i < count; ++i) {
      args.push_back("--mirror");
      args.push_back("https://mirror" + std::to_string(i) + ".example.invalid/");
    }
    return args;
  };
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> args = k1;
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  auto k2_client = [&](Record& v) { v["update"]["public_key"] = public_key_line(tmp_.path() / "keys" / "k2.pub"); };
  // A response edited and signed again by hand with k1: an administrator's slip, which resign's
  // checks still catch.
  auto edit_response = [&](std::function<void(Record&)> change) {
    return [change, this](const fs::path& site) {
      Record r = Record::parse(slurp(site / "api" / "app" / "version"));
      change(r);
      write_file(site / "api" / "app" / "version", r.dump(2) + "\n");
      sign_by_hand(site, key("k1.key"), comment_now());
    };
  };
  // A response changed by someone who can write to the site but holds no key.
  auto tamper = [](std::function<void(Record&)> change) {
    return [change](const fs::path& site) {
      Record r = Record::parse(slurp(site / "api" / "app" / "version"));
      change(r);
      write_file(site / "api" / "app" / "version", r.dump(2) + "\n");
    };
  };
  ASSERT_FALSE(make_key_pair(key("attacker.pub"), key("attacker.key")).empty());
  // The attacker's own consistent release, signed with the attacker's key, and their client trusts it.
  auto attackers_release = [&](const fs::path& site) {
    const fs::path tree = tmp_.path() / "attackers-tree";
    make_client(tree, "1.0.99",
                [&](Record& v) { v["update"]["public_key"] = public_key_line(tmp_.path() / "keys" / "attacker.pub"); });
    ProcessOutcome r = run_publisher(
        {"pack", tree.string(), "--site", site.string(), "--key", key("attacker.key"), "--lost-key", "--rotate-key"});
    ASSERT_EQ(r.exit_status, 0) << r.output;
  };
  // beta's genuine release put in stable's place.
  auto beta_as_stable = [&](const fs::path& site) {
    const fs::path tree = tmp_.path() / "beta-tree";
    make_client(tree, "1.0.75", [](Record& v) { v["channel"] = "beta"; });
    ProcessOutcome r = run_publisher({"pack", tree.string(), "--site", site.string(), "--key", key("k1.key")});
    ASSERT_EQ(r.exit_status, 0) << r.output;
    for (const std::string name : {"version", "version.minisig"}) {
      fs::copy_file(site / "api" / "app" / ("version-beta" + name.substr(7)), site / "api" / "app" / name,
                    fs::copy_options::overwrite_existing);
    }
  };
  // A secret key that claims to be encrypted (kdf "Sc"): refused or unlocked before any signing.
  const fs::path encrypted = tmp_.path() / "keys" / "encrypted.key";
  {
    std::string text = slurp(key("k1.key"));
    const std::size_t line = text.find('\n') + 1;
    std::string bytes = brellium::base64_decode(text.substr(line, text.find('\n', line) - line));
    bytes[2] = 'S';
    bytes[3] = 'c';
    write_file(encrypted, text.substr(0, line) + brellium::base64_encode(bytes) + "\n");
    write_file(tmp_.path() / "keys" / "password", "secret\n");
  }
  const std::string k1_id = key_id(key("k1.pub"));
  const std::string k2_id = key_id(key("k2.pub"));
  const std::string k1_line = public_key_line(tmp_.path() / "keys" / "k1.pub");
  const std::string k2_line = public_key_line(tmp_.path() / "keys" / "k2.pub");
  // Nine distinct keys: one more signature than clients accept.
  std::vector<std::string> nine_keys;
  for (int i = 0; i < 9; ++i) {
    const std::string name = "many" + std::to_string(i);
    ASSERT_FALSE(make_key_pair(key(name + ".pub"), key(name + ".key")).empty());
    nine_keys.push_back("--key");
    nine_keys.push_back(key(name + ".key"));
  }
  auto update_is = [](Record value) { return [value](Record& v) { v["update"] = value; }; };
  auto key_is = [](Record value) { return [value](Record& v) { v["update"]["public_key"] = value; }; };
  // The site's release trusts k1 and k2 and is signed with both (a rotation under way).
  auto both_keys_release = [&](const fs::path& site) {
    const fs::path tree = tmp_.path() / "both-keys-tree";
    make_client(tree, "1.0.71", [&](Record& v) { v["update"]["public_key"] = {k1_line, k2_line}; });
    ProcessOutcome r =
        run_publisher({"pack", tree.string(), "--site", site.string(), "--key", key("k1.key"), "--key", key("k2.key")});
    ASSERT_EQ(r.exit_status, 0) << r.output;
  };
  const Case cases[] = {
      {"no version", "1.0.71", [](Record& v) { v.erase("version"); }, same, k1, "has no version"},
      {"no server_url", "1.0.71", [](Record& v) { v["auth"] = Record::object(); }, same, k1,
       "has no auth.server_url: every client updated to it could never update again"},
      {"no ui_engine", "1.0.71", [](Record& v) { v.erase("ui_engine"); }, same, k1, "has no ui_engine"},
      {"not an object", "1.0.71", none, [](const fs::path& d) { write_file(d / "version.json", "[1]"); }, k1,
       "does not hold a JSON object"},
      {"no entry script", "1.0.71", none, [](const fs::path& d) { fs::remove(d / "run_app.py"); }, k1,
       "the client tree has no run_app.py at its top"},
      {"no application package", "1.0.71", none, [](const fs::path& d) { fs::remove_all(d / "brellium_app"); }, k1,
       "fails the launcher's package validation: update package is missing: brellium_app"},
      {"letters in the version", "1.0.73-rc1", none, same, k1,
       "version 1.0.73-rc1 reads as 1.0.731 under the launcher's version ordering"},
      {"leading zero", "1.0.071", none, same, k1, "reads as 1.0.71"},
      {"version as a path", "1.0/../x", none, same, k1, "cannot be used as a file name"},
      {"minimum above the version", "1.0.71", none, same, with({"--minimum", "1.0.720"}),
       "minimum version 1.0.720 is above the offered version 1.0.71"},
      {"minimum with letters", "1.0.71", none, same, with({"--minimum", "1.0.7a"}), "minimum version 1.0.7a reads as"},
      {"same version as offered", "1.0.70", none, same, k1, "version 1.0.70 is not newer than 1.0.70"},
      {"older than offered", "1.0.69", none, same, k1,
       "version 1.0.69 is not newer than 1.0.70, which the site already offers on channel stable (pass "
       "--allow-downgrade"},
      {"item the launcher never installs", "1.0.71", none,
       [](const fs::path& d) {
         write_file(d / "plugins" / "a.py", "");
         write_file(d / "notes.txt", "");
       },
       k1, "holds top-level items the launcher never installs: notes.txt, plugins"},
      {"client key is not a signing key", "1.0.71", k2_client, same, k1, "holds none of the signing keys"},
      {"client requires a key, none given", "1.0.71", none, same, {}, "holds update.public_key but no --key was given"},
      {"signed site, unsigned release",
       "1.0.71",
       [](Record& v) { v.erase("update"); },
       same,
       {},
       "the site's current response is signed"},
      {"dropping the key", "1.0.71", [](Record& v) { v.erase("update"); }, same, k1,
       "has no update.public_key, but the site's current response is signed: every client that installs 1.0.71 would "
       "from then on accept unsigned responses"},
      {"broken client key", "1.0.71", [](Record& v) { v["update"]["public_key"] = "RWQ"; }, same, k1,
       "update.public_key is invalid"},
      {"new key after a lost one, tree updated", "1.0.71", k2_client, same, k2, "tells its clients to trust key"},
      {"new key after a lost one, tree unchanged", "1.0.71", none, same, k2, "tells its clients to trust key"},
      {"relative mirror", "1.0.71", none, same, with({"--mirror", "files/c.zip"}),
       "is not an absolute http:// or https://"},
      {"more addresses than a client tries", "1.0.71", none, same, with(mirror_args(64)),
       "65 download addresses (the package and 64 mirrors) are more than the 64 a client tries"},
      {"unusable channel", "1.0.71", none, same, with({"--channel", "../x"}), "channel name \"../x\" is not usable"},
      {"signing time in the future", "1.0.71", none, same, with({"--signed-at", "99999999999"}), "lies in the future"},
      {"signing time before the current signature", "1.0.71", none, same, with({"--signed-at", "1000"}),
       "is older than the site's current signature"},
      {"expiry beyond ten years", "1.0.71", none, same, with({"--expires", "3651"}), "is beyond 3650 days"},
      {"unknown option", "1.0.71", none, same, with({"--force"}), "unknown option --force"},
      {"a mistyped option", "1.0.71", none, same, with({"--expire", "3"}),
       "unknown option --expire for pack; did you mean --expires?"},
      {"a public key as --key",
       "1.0.71",
       none,
       same,
       {"--key", key("k1.pub")},
       "--key " + key("k1.pub") + " is a public key: --key needs the secret key file"},
      {"a flag with a value", "1.0.71", none, same, with({"--drop-key=yes"}), "--drop-key takes no value"},
      // A malformed update.public_key never means "unsigned".
      {"public_key false", "1.0.71", key_is(false), same, k1,
       "update.public_key is false, not a key or a list of keys"},
      {"public_key {}", "1.0.71", key_is(Record::object()), same, k1, "update.public_key is an empty object"},
      {"public_key \"\"", "1.0.71", key_is(""), same, k1, "update.public_key is an empty string"},
      {"public_key []", "1.0.71", key_is(Record::array()), same, k1, "update.public_key is an empty list"},
      {"public_key null", "1.0.71", key_is(nullptr), same, k1, "update.public_key is null"},
      {"a number in the key list", "1.0.71", key_is({k1_line, 7}), same, k1,
       "update.public_key is invalid: a list element is not a string"},
      {"update a string", "1.0.71", update_is(k1_line), same, k1, "update is a string, not an object"},
      {"update a list", "1.0.71", update_is({k1_line}), same, k1, "update is a list, not an object"},
      {"update false", "1.0.71", update_is(false), same, k1, "update is false, not an object"},
      {"public_key named twice", "1.0.71", none,
       [&](const fs::path& d) {
         std::string text = slurp(d / "version.json");
         const std::string member = "\"public_key\": \"" + k1_line + "\"";
         text.replace(text.find(member), member.size(), member + ", \"public_key\": \"\"");
         write_file(d / "version.json", text);
       },
       k1, "names update.public_key twice"},
      // The freshness key: its own key, named where clients read it, and never a release key.
      {"freshness key is a release key", "1.0.71", [&](Record& v) { v["update"]["freshness_key"] = k1_line; }, same,
       with({"--freshness-key", key("k2.key")}), "update.freshness_key is also one of its release keys"},
      {"freshness key malformed", "1.0.71", [&](Record& v) { v["update"]["freshness_key"] = {k2_line}; }, same, k1,
       "update.freshness_key is invalid: it is not one key"},
      {"freshness key named, not given", "1.0.71", [&](Record& v) { v["update"]["freshness_key"] = k2_line; }, same, k1,
       "requires a freshness signature by it from its next check on; pass --freshness-key"},
      {"freshness key given, named nowhere", "1.0.71", none, same, with({"--freshness-key", key("k2.key")}),
       "signs for nobody"},
      {"nine keys", "1.0.71", none, same, nine_keys, "the signature file would hold 9 signatures, more than the 8"},
      {"a channel with no response on the site", "1.0.71", [](Record& v) { v["channel"] = "betta"; }, same,
       with({"--channel", "stable"}), "the client's channel is betta, but the site has no response for it"},
      {"a key that signs the current response stops signing", "1.0.72", key_is(k2_line), same, k2,
       "the current response is also signed with key " + k1_id + ", which does not sign this one", false,
       both_keys_release},
      {"encrypted key, no password",
       "1.0.71",
       none,
       same,
       {"--key", encrypted.string()},
       "is encrypted: a password is needed; pass --password-file FILE"},
      {"encrypted key: the slow step is announced",
       "1.0.71",
       none,
       same,
       {"--key", encrypted.string(), "--password-file", (tmp_.path() / "keys" / "password").string()},
       "deriving the key from the password…"},
      // resign checks what pack checks before it signs.
      {"resign: with a key the clients do not hold",
       "",
       none,
       same,
       {"--key", key("k2.key"), "--public-key", key("k1.pub")},
       "tells its clients to trust key",
       true},
      // resign refreshes what was signed, never what was not.
      {"resign: response edited without the key", "", none, same, k1,
       "carries no valid signature by a key you trust (the signature by key " + k1_id + " does not verify", true,
       tamper([](Record& r) { r["minimum_supported_version"] = "1.0.70"; })},
      {"resign: another server, digest and version", "", none, same, k1, "carries no valid signature", true,
       tamper([](Record& r) {
         r["version"] = "1.0.99";
         r["download_url"] = "https://elsewhere.example.invalid/c.zip";
         r["sha256"] = std::string(64, 'b');
         r.erase("size");
       })},
      {"resign: the attacker's own consistent release", "", none, same, k1,
       "it is signed with key " + key_id(key("attacker.pub")) + ", not with key " + k1_id, true, attackers_release},
      {"resign: the signature removed", "", none, same, k1,
       "is not signed: resign refreshes a response that was signed", true,
       [](const fs::path& site) { fs::remove(site / "api" / "app" / "version.minisig"); }},
      {"resign: another channel's genuine release", "", none, same, k1, "signed for channel beta, not for stable", true,
       beta_as_stable},
      {"resign: a freshness signature is no release signature", "", none, same, k1, "it holds no release signature",
       true, [&](const fs::path& site) { sign_by_hand(site, key("k1.key"), comment_now("\trole:freshness")); }},
      {"resign: an expired signature", "", none, same, k1, "expired at 1970-01-01 00:33:20 UTC", true,
       [&](const fs::path& site) {
         sign_by_hand(site, key("k1.key"), "timestamp:1000\texpires:2000\tchannel:stable");
       }},
      {"resign: a folder every user can write", "", none, same, k1,
       "can be written by every user of this machine: never re-sign a folder others can write", true,
       [](const fs::path& site) {
         fs::permissions(site / "api" / "app", fs::perms::others_write, fs::perm_options::add);
       }},
      {"resign: with a key that did not sign it",
       "",
       none,
       same,
       {"--key", key("attacker.key"), "--lost-key"},
       "it is signed with key " + k1_id,
       true},
      // resign checks what pack checks before it signs, also on a response signed by hand.
      {"resign: minimum above the offer", "", none, same, k1, "is above the offered version 1.0.70", true,
       edit_response([](Record& r) { r["minimum_supported_version"] = "1.0.72"; })},
      {"resign: version that reads differently", "", none, same, k1, "version 1.0.70a reads as 1.0.70", true,
       edit_response([](Record& r) { r["version"] = "1.0.70a"; })},
      {"resign: package not on the site", "", none, same, k1, "is not on the site", true,
       [](const fs::path& site) { fs::remove(site / "files" / "brellium_client_1.0.70.zip"); }},
      {"resign: another digest", "", none, same, k1, "does not match the response's sha256", true,
       edit_response([](Record& r) { r["sha256"] = std::string(64, 'a'); })},
      {"resign: another size", "", none, same, k1, "bytes, the response says 12", true,
       edit_response([](Record& r) { r["size"] = 12; })},
      {"resign: expiry beyond ten years", "", none, same, with({"--expires", "4000"}), "is beyond 3650 days", true},
      {"resign: nine keys", "", none, same, nine_keys, "more than the 8 every client accepts", true},
      {"resign: a key that signs the current response stops signing", "", none, same, k2,
       "is also signed with key " + k1_id + ", which does not sign this one", true, both_keys_release},
      // resign checks the chunk map and the mirrors as pack does.
      {"resign: a file:// mirror", "", none, same, k1, "mirror file:///etc/passwd is not an absolute http://", true,
       edit_response([](Record& r) { r["download_mirrors"] = {"file:///etc/passwd"}; })},
      {"resign: more mirrors than a client tries", "", none, same, k1, "65 download addresses", true,
       edit_response([](Record& r) {
         r["download_mirrors"] = Record::array();
         for (int i = 0; i < 64; ++i) r["download_mirrors"].push_back("https://m" + std::to_string(i) + ".invalid/c");
       })},
      {"resign: a file:// package", "", none, same, k1, "download_url file:///srv/c.zip is neither relative nor", true,
       edit_response([](Record& r) { r["download_url"] = "file:///srv/c.zip"; })},
      {"resign: another chunk map digest", "", none, same, k1, "does not match the response's chunk_map_sha256", true,
       edit_response([](Record& r) { r["chunk_map_sha256"] = std::string(64, 'c'); })},
      {"resign: a chunk map without its digest", "", none, same, k1, "has chunk_map_url but no chunk_map_sha256", true,
       edit_response([](Record& r) { r.erase("chunk_map_sha256"); })},
      {"resign: a chunk map not on the site", "", none, same, k1, "is not on the site", true,
       edit_response([](Record& r) { r["chunk_map_url"] = "files/other.chunks"; })},
      {"resign: a size that is no number of bytes", "", none, same, k1, "size \"5 MB\" is not a whole number", true,
       edit_response([](Record& r) { r["size"] = "5 MB"; })},
      {"resign: nothing to sign", "", none, same, k1, "there is no version response", true,
       [](const fs::path& site) { fs::remove_all(site / "api"); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ++n;
    const auto args_on = [&](const fs::path& copy) {
      std::vector<std::string> args;
      if (c.resign) {
        args = {"resign", "--site", copy.string()};
      } else {
        fs::path tree = tmp_.path() / ("tree" + std::to_string(n));
        make_client(tree, c.version, c.edit);
        c.tree(tree);
        args = {"pack", tree.string(), "--site", copy.string()};
      }
      args.insert(args.end(), c.args.begin(), c.args.end());
      return args;
    };
    ProcessOutcome r = expect_refused_on_copy("site" + std::to_string(n), c.site_edit, args_on, c.message);
    EXPECT_NE(r.output.find(std::string("brellium_publish: ")), std::string::npos) << r.output;
  }
}

// The command line as the field's tools have it: help per command on standard output with status
// 0, --version, --name=value, and refusals wrapped into short lines.
// pack --whole-client: a complete client folder is published only signed, with a launcher that is
// a program for the clients' machines, a runtime the launcher loads, and every item named.
TEST_F(Publisher, WholeClientReleasesNeedALauncherTheRuntimeAndTheKey) {
  // A 64-bit x86 Windows program's headers (MZ, PE at 0x40, machine 0x8664) naming its runtime.
  auto pe = [](std::uint16_t machine) {
    std::string bytes(0x40, '\0');
    bytes[0] = 'M';
    bytes[1] = 'Z';
    bytes[0x3c] = 0x40;
    bytes += std::string("PE\0\0", 4);
    bytes += static_cast<char>(machine & 0xff);
    bytes += static_cast<char>(machine >> 8);
    return bytes + std::string(64, '\0') + "python313.dll";
  };
  // A PE32+ image with one section of 0x200 bytes at 0x400 (0x600 bytes in all).
  auto image = [](std::uint16_t machine, std::uint16_t characteristics) {
    std::string bytes(0x600, '\0');
    const auto put = [&](std::size_t at, std::uint32_t value, int width) {
      for (int i = 0; i < width; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
    };
    bytes[0] = 'M';
    bytes[1] = 'Z';
    put(0x3c, 0x40, 4);
    bytes.replace(0x40, 4, std::string("PE\0\0", 4));
    put(0x44, machine, 2);
    put(0x46, 1, 2);                // one section
    put(0x54, 0xf0, 2);             // the size of the optional header
    put(0x56, characteristics, 2);  // 0x2000: a DLL
    put(0x58, 0x20b, 2);            // PE32+
    put(0x58 + 108, 16, 4);         // data directories
    put(0x58 + 0xf0 + 16, 0x200, 4);
    put(0x58 + 0xf0 + 20, 0x400, 4);
    return bytes;
  };
  const std::string dll = image(0x8664, 0x2022);
  auto windows_client = [&](const std::string& runtime) {
    return [&, runtime](const fs::path& d) {
      write_file(d / "brellium_launcher.exe", pe(0x8664));
      write_file(d / "python313.dll", runtime);
      write_file(d / "Lib" / "os.py", "");
      write_file(d / "Lib" / "encodings" / "__init__.py", "");
    };
  };
  // The embeddable package's layout: the standard library in python313.zip, a ._pth beside it.
  auto zipped_library = [&](const char* members, const std::string& pth) {
    return [&, members, pth](const fs::path& d) {
      write_file(d / "brellium_launcher.exe", pe(0x8664));
      write_file(d / "python313.dll", dll);
      brellium::testing::make_zips(d, Record::parse(std::string(R"({"python313.zip": )") + members + "}"));
      write_file(d / "python313._pth", pth);
    };
  };
  const char* library = R"([{"name": "os.pyc", "data": "o"}, {"name": "encodings/__init__.pyc", "data": "e"}])";
  const std::string pth = "python313.zip\r\n.\r\nLib\\site-packages\r\n\r\n# a comment\r\nimport site\r\n";
  const std::vector<std::string> zipped = {"python313.dll", "python313.zip", "python313._pth"};
  const std::string elf = slurp(fs::path(BRELLIUM_BIN_DIR) / "brellium_launcher");
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> tree;
    std::vector<std::string> entries;
    bool with_key;
    std::string message;  // "" when it is published
  } cases[] = {
      {"a Windows client", windows_client(dll), {"python313.dll", "Lib"}, true, ""},
      {"a Windows client with its standard library zipped", zipped_library(library, pth), zipped, true, ""},
      {"a 32-bit runtime",
       windows_client(image(0x014c, 0x2102)),
       {"python313.dll", "Lib"},
       true,
       "the whole-client tree's runtime python313.dll is built for machine 0x014c, not x64 (0x8664)"},
      {"a runtime cut short",
       windows_client(dll.substr(0, 0x500)),
       {"python313.dll", "Lib"},
       true,
       "the whole-client tree's runtime python313.dll is truncated: its sections end at 1536 bytes, the file has "
       "1280"},
      {"a runtime cut in its headers",
       windows_client(dll.substr(0, 0x120)),
       {"python313.dll", "Lib"},
       true,
       "the whole-client tree's runtime python313.dll is truncated: its headers end at 368 bytes, the file has 288"},
      {"a runtime that is a program",
       windows_client(image(0x8664, 0x0022)),
       {"python313.dll", "Lib"},
       true,
       "the whole-client tree's runtime python313.dll is a program, not a DLL"},
      {"a runtime that is no program",
       windows_client("dll"),
       {"python313.dll", "Lib"},
       true,
       "the whole-client tree's runtime python313.dll has no MZ header"},
      {"no standard library",
       [&](const fs::path& d) {
         write_file(d / "brellium_launcher.exe", pe(0x8664));
         write_file(d / "python313.dll", dll);
         write_file(d / "Lib" / "os.py", "");
       },
       {"python313.dll", "Lib"},
       true,
       "the whole-client tree has no standard library for python313.dll: neither Lib\\os.py with "
       "Lib\\encodings\\ nor python313.zip"},
      {"a damaged standard library archive",
       [&](const fs::path& d) {
         zipped_library(library, pth)(d);
         write_file(d / "python313.zip", "PK not an archive");
       },
       zipped, true, "the whole-client tree's python313.zip is not a readable ZIP archive: "},
      {"a standard library archive without encodings", zipped_library(R"([{"name": "os.pyc", "data": "o"}])", pth),
       zipped, true, "the whole-client tree's python313.zip holds no os module and encodings package"},
      {"a path file leading out of the tree", zipped_library(library, "python313.zip\r\n..\\..\\Python313\\Lib\r\n"),
       zipped, true, "the whole-client tree's python313._pth names a path outside the tree: ..\\..\\Python313\\Lib"},
      {"a path file naming a drive", zipped_library(library, "C:\\Python313\\python313.zip\n"), zipped, true,
       "the whole-client tree's python313._pth names a path outside the tree: C:\\Python313\\python313.zip"},
      {"a Linux client",
       [&](const fs::path& d) { write_file(d / "brellium_launcher", elf); },
       {"brellium_launcher"},
       true,
       ""},
      {"no launcher", [](const fs::path&) {}, {}, true, "the whole-client tree has no launcher"},
      {"not a program",
       [](const fs::path& d) { write_file(d / "brellium_launcher.exe", "text"); },
       {},
       true,
       "brellium_launcher.exe has no MZ header"},
      {"an ARM64 program",
       [&](const fs::path& d) {
         write_file(d / "brellium_launcher.exe", pe(0xaa64));
         write_file(d / "python313.dll", "dll");
       },
       {"python313.dll"},
       true,
       "is built for machine 0xaa64, not x64 (0x8664)"},
      {"a truncated ELF",
       [&](const fs::path& d) { write_file(d / "brellium_launcher", elf.substr(0, 10)); },
       {"brellium_launcher"},
       true,
       "brellium_launcher is not an ELF program"},
      {"another runtime",
       [&](const fs::path& d) {
         write_file(d / "brellium_launcher.exe", pe(0x8664));
         write_file(d / "python312.dll", "dll");
       },
       {"python312.dll"},
       true,
       "runtime python312.dll differs from the launcher's python313.dll"},
      {"no runtime",
       [&](const fs::path& d) { write_file(d / "brellium_launcher.exe", pe(0x8664)); },
       {},
       true,
       "has no python313.dll, the runtime its launcher loads"},
      {"an item not named",
       [&](const fs::path& d) {
         write_file(d / "brellium_launcher", elf);
         write_file(d / "tcl" / "init.tcl", "");
       },
       {"brellium_launcher"},
       true,
       "holds top-level items its client_entries does not name: tcl"},
      {"the state directory named",
       [&](const fs::path& d) { write_file(d / "brellium_launcher", elf); },
       {"brellium_launcher", ".launcher"},
       true,
       "client_entries names the state directory: .launcher"},
      {"unsigned",
       [&](const fs::path& d) { write_file(d / "brellium_launcher", elf); },
       {"brellium_launcher"},
       false,
       "a whole-client release needs update.public_key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path tree = tmp_.path() / "whole" / c.what;
    const fs::path site_copy = tmp_.path() / "whole-site" / c.what;
    fs::create_directories(site_copy.parent_path());
    fs::copy(site(), site_copy, fs::copy_options::recursive);
    make_client(tree, "1.0.71", [&](Record& v) {
      v["client_entries"] = c.entries;
      if (!c.with_key) v.erase("update");
    });
    c.tree(tree);
    std::vector<std::string> args = {"pack", tree.string(), "--site", site_copy.string(), "--whole-client"};
    if (c.with_key) args.insert(args.end(), {"--key", key("k1.key")});
    // Unsigned: a new site, where nothing but the whole-client check refuses it.
    if (!c.with_key) fs::remove_all(site_copy);
    ProcessOutcome r = run_publisher(args);
    if (!c.message.empty()) {
      EXPECT_NE(r.exit_status, 0);
      EXPECT_NE(unwrapped(r.output).find(c.message), std::string::npos) << r.output;
      if (c.with_key) EXPECT_EQ(Record::parse(slurp(site_copy / "api" / "app" / "version"))["version"], "1.0.70");
      if (!c.with_key) EXPECT_FALSE(fs::exists(site_copy / "api"));
      continue;
    }
    ASSERT_EQ(r.exit_status, 0) << r.output;
    const Record response = Record::parse(slurp(site_copy / "api" / "app" / "version"));
    EXPECT_EQ(response["version"], "1.0.71");
    EXPECT_EQ(response["whole_client"], true);
  }
}

TEST_F(Publisher, CommandLineConventions) {
  const std::string tool = brellium::testing::publisher_path();
  auto stdout_of = [&](const std::string& args) {
    return brellium::testing::run_process({"/bin/sh", "-c", "'" + tool + "' " + args + " 2>/dev/null"});
  };
  for (const std::string command : {"keygen", "pack", "resign", "verify"}) {
    SCOPED_TRACE(command);
    for (const std::string form : {command + " --help", command + " -h", "help " + command}) {
      ProcessOutcome help = stdout_of(form);
      EXPECT_EQ(help.exit_status, 0) << help.output;
      EXPECT_EQ(help.output.rfind("usage: brellium_publish " + command, 0), 0u) << help.output;
    }
  }
  ProcessOutcome r = stdout_of("--help");
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_NE(r.output.find("  resign  refresh the signature"), std::string::npos) << r.output;
  r = stdout_of("--version");
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.output.rfind("brellium_publish 3.0", 0), 0u) << r.output;
  r = run_publisher({"pakc"});
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_NE(r.output.find("unknown command pakc; did you mean pack?"), std::string::npos) << r.output;
  r = stdout_of("");  // no command: the usage on standard error, status 2
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.output, "");
  // --name=value reads as --name value.
  make_client(tmp_.path() / "equals", "1.0.71", [](Record&) {});
  r = run_publisher({"pack", (tmp_.path() / "equals").string(), "--site=" + site().string(), "--key=" + key("k1.key"),
                     "--expires=7"});
  ASSERT_EQ(r.exit_status, 0) << r.output;
  EXPECT_NE(r.output.find("expires in 7 days"), std::string::npos) << r.output;
  // A long refusal comes in lines of at most 78 columns (a single longer word stays whole).
  r = run_publisher({"resign", "--site", site().string(), "--key", key("k2.key")});
  ASSERT_EQ(r.exit_status, 2) << r.output;
  std::size_t lines = 0;
  for (std::size_t at = 0; at < r.output.size(); ++lines) {
    const std::size_t end = std::min(r.output.find('\n', at), r.output.size());
    const std::string line = r.output.substr(at, end - at);
    EXPECT_TRUE(line.size() <= 78 || line.find(' ', line.find_first_not_of(' ')) == std::string::npos) << line;
    at = end + 1;
  }
  EXPECT_GT(lines, 2u) << r.output;
}

// The freshness key keeps exactly the response the release key signed alive, never past the release
// signature's own expiry, and never signs anything else; the release key can stay offline.
TEST_F(Publisher, FreshnessKeyRefreshesOnlyWhatTheReleaseKeySigned) {
  ProcessOutcome made = run_publisher({"keygen", "--freshness", "--public", key("f1.pub"), "--secret", key("f1.key")});
  ASSERT_EQ(made.exit_status, 0) << made.output;
  EXPECT_NE(made.output.find("public key (update.freshness_key): " + public_key_line(key("f1.pub"))), std::string::npos)
      << made.output;
  make_client(tmp_.path() / "fresh", "1.0.71",
              [&](Record& v) { v["update"]["freshness_key"] = public_key_line(key("f1.pub")); });
  ProcessOutcome r = run_publisher({"pack", (tmp_.path() / "fresh").string(), "--site", site().string(), "--key",
                                    key("k1.key"), "--freshness-key", key("f1.key"), "--freshness-expires", "2"});
  ASSERT_EQ(r.exit_status, 0) << r.output;
  const fs::path response = site() / "api" / "app" / "version";
  const fs::path signature_file = site() / "api" / "app" / "version.minisig";
  const std::int64_t now = std::time(nullptr);
  auto blocks = [&] {
    const std::string text = slurp(signature_file);
    std::vector<std::string> four_lines;
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t end = at;
      for (int i = 0; i < 4; ++i) end = text.find('\n', end) + 1;
      four_lines.push_back(text.substr(at, end - at));
      at = end;
    }
    return four_lines;
  };
  auto comment_of = [](const std::string& block) { return brellium::parse_signature(block).trusted_comment; };
  auto field = [](const std::string& comment, const std::string& name) {
    const std::size_t at = comment.find(name + ":") + name.size() + 1;
    return std::stoll(comment.substr(at, comment.find('\t', at) - at));
  };
  const auto packed = blocks();
  ASSERT_EQ(packed.size(), 2u);
  // The release signature first (minisign -V reads it), its expiry the hard limit; the freshness one short.
  EXPECT_EQ(comment_of(packed[0]).find("role:"), std::string::npos);
  EXPECT_NEAR(field(comment_of(packed[0]), "expires"), now + 365 * 86400, 60);
  EXPECT_NE(comment_of(packed[1]).find("\tchannel:stable\trole:freshness\tfile:version"), std::string::npos);
  EXPECT_NEAR(field(comment_of(packed[1]), "expires"), now + 2 * 86400, 60);
  for (const auto& [block, pub] : {std::pair{packed[0], key("k1.pub")}, std::pair{packed[1], key("f1.pub")}}) {
    EXPECT_NO_THROW(brellium::verify_minisign(brellium::parse_public_key(slurp(pub)), brellium::parse_signature(block),
                                              slurp(response)));
  }

  // Refusals on this site: nothing changes.
  const std::vector<std::string> fresh{"--freshness-key", key("f1.key"), "--public-key", key("k1.pub")};
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string message;
    std::function<void(const fs::path&)> site_edit = {};
  };
  const Case cases[] = {
      {"no release key to verify with", {"--freshness-key", key("f1.key")}, "needs --public-key for the release keys"},
      {"a changed response", fresh, "carries no valid signature by a key you trust",
       [](const fs::path& site) {
         std::string text = slurp(site / "api" / "app" / "version");
         text.replace(text.find("1.0.71"), 6, "1.0.99");
         write_file(site / "api" / "app" / "version", text);
       }},
      {"only the freshness signature left", fresh, "it holds no release signature",
       [&](const fs::path& site) { write_file(site / "api" / "app" / "version.minisig", packed[1]); }},
      {"the release signature expired", fresh, "a freshness signature cannot extend it",
       [&](const fs::path& site) {
         sign_by_hand(
             site, key("k1.key"),
             "timestamp:" + std::to_string(now - 100) + "\texpires:" + std::to_string(now - 10) + "\tchannel:stable");
       }},
      {"a release key given without the freshness key",
       {"--key", key("k1.key")},
       "tells its clients to require a freshness signature by key"},
      {"the freshness key as a release key", {"--key", key("f1.key")}, "is a freshness key (keygen --freshness)"},
      {"a release key as the freshness key",
       {"--freshness-key", key("k2.key"), "--public-key", key("k1.pub")},
       "not by key " + key_id(key("k2.pub"))},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expect_refused_on_copy(
        "fresh-site" + std::to_string(++n), c.site_edit,
        [&](const fs::path& copy) {
          std::vector<std::string> args{"resign", "--site", copy.string()};
          args.insert(args.end(), c.args.begin(), c.args.end());
          return args;
        },
        c.message);
  }

  // resign with the freshness key alone: the release signature's lines stay byte for byte, the
  // response too; only a new freshness signature, here capped at the release's hard limit.
  const std::string response_before = slurp(response);
  r = run_publisher({"resign", "--site", site().string(), "--freshness-key", key("f1.key"), "--public-key",
                     key("k1.pub"), "--freshness-expires", "400"});
  ASSERT_EQ(r.exit_status, 0) << r.output;
  EXPECT_NE(unwrapped(r.output).find("the freshness signature expires at"), std::string::npos) << r.output;
  const auto refreshed = blocks();
  ASSERT_EQ(refreshed.size(), 2u);
  EXPECT_EQ(refreshed[0], packed[0]);
  EXPECT_NE(refreshed[1], packed[1]);
  EXPECT_EQ(field(comment_of(refreshed[1]), "expires"), field(comment_of(packed[0]), "expires"));
  EXPECT_GE(field(comment_of(refreshed[1]), "timestamp"), field(comment_of(packed[0]), "timestamp"));
  EXPECT_EQ(slurp(response), response_before);
  // With the release key as well, both are made anew.
  r = run_publisher({"resign", "--site", site().string(), "--key", key("k1.key"), "--freshness-key", key("f1.key"),
                     "--expires", "100"});
  ASSERT_EQ(r.exit_status, 0) << r.output;
  EXPECT_NEAR(field(comment_of(blocks()[0]), "expires"), now + 100 * 86400, 60);
}

// A staged rollout: pack --rollout sets the signed share, rollout changes only that member after
// verifying the current signature.
TEST_F(Publisher, RolloutChangesOnlyTheShareAndOnlyWhatWasSigned) {
  const fs::path response = site() / "api" / "app" / "version";
  const std::string k1_pub = slurp(key("k1.pub"));
  auto verifies = [&] {
    const auto signatures = brellium::parse_signatures(slurp(site() / "api" / "app" / "version.minisig"));
    brellium::verify_minisign(brellium::parse_public_key(k1_pub), signatures.at(0), slurp(response));
    return signatures.at(0).trusted_comment;
  };
  make_client(tmp_.path() / "staged", "1.0.71", [](Record&) {});
  ProcessOutcome r = run_publisher({"pack", (tmp_.path() / "staged").string(), "--site", site().string(), "--key",
                                    key("k1.key"), "--rollout", "10"});
  ASSERT_EQ(r.exit_status, 0) << r.output;
  Record packed = Record::parse(slurp(response));
  EXPECT_EQ(packed["rollout_percent"], 10);
  EXPECT_NO_THROW(verifies());

  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string message;
    std::function<void(const fs::path&)> site_edit = {};
  };
  // Eight release keys and a freshness key: nine signatures, one more than clients accept.
  std::vector<std::string> eight_keys_and_freshness{"50"};
  for (int i = 0; i < 8; ++i) {
    const std::string name = "rollout" + std::to_string(i);
    ASSERT_FALSE(make_key_pair(key(name + ".pub"), key(name + ".key")).empty());
    eight_keys_and_freshness.insert(eight_keys_and_freshness.end(), {"--key", key(name + ".key")});
  }
  eight_keys_and_freshness.insert(eight_keys_and_freshness.end(), {"--freshness-key", key("k2.key")});
  const Case cases[] = {
      {"above 100", {"101", "--key", key("k1.key")}, "needs a whole number of per cent from 0 (halt) to 100"},
      {"eight keys and a freshness key", eight_keys_and_freshness,
       "the signature file would hold 9 signatures, more than the 8"},
      {"a fraction", {"5.5", "--key", key("k1.key")}, "not \"5.5\""},
      {"negative", {"-1", "--key", key("k1.key")}, "not \"-1\""},
      {"no release key", {"50", "--freshness-key", key("k2.key")}, "it needs the release key"},
      {"a response changed on the site",
       {"50", "--key", key("k1.key")},
       "carries no valid signature by a key you trust",
       [](const fs::path& site) {
         std::string text = slurp(site / "api" / "app" / "version");
         text.replace(text.find("1.0.71"), 6, "1.0.99");
         write_file(site / "api" / "app" / "version", text);
       }},
      {"a key that did not sign it", {"50", "--key", key("k2.key")}, "it is signed with key"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expect_refused_on_copy(
        "rollout-site" + std::to_string(++n), c.site_edit,
        [&](const fs::path& copy) {
          std::vector<std::string> args{"rollout"};
          args.insert(args.end(), c.args.begin(), c.args.end());
          args.insert(args.end(), {"--site", copy.string()});
          return args;
        },
        c.message);
  }
  r = run_publisher({"pack", (tmp_.path() / "staged").string(), "--site", site().string(), "--key", key("k1.key"),
                     "--rollout", "10.5", "--allow-downgrade"});
  EXPECT_NE(unwrapped(r.output).find("--rollout needs a whole number of per cent"), std::string::npos) << r.output;

  for (const int percent : {50, 0, 100}) {
    SCOPED_TRACE(percent);
    r = run_publisher({"rollout", std::to_string(percent), "--site", site().string(), "--key", key("k1.key")});
    ASSERT_EQ(r.exit_status, 0) << r.output;
    Record now = Record::parse(slurp(response));
    EXPECT_EQ(now["rollout_percent"], percent);
    now["rollout_percent"] = 10;
    EXPECT_EQ(now, packed) << "another member changed";
    EXPECT_NE(verifies().find("\tchannel:stable"), std::string::npos);
  }
  EXPECT_NE(r.output.find("0 % -> 100 %"), std::string::npos) << r.output;
  // A response without the member gets it after the others.
  make_client(tmp_.path() / "whole", "1.0.72", [](Record&) {});
  r = run_publisher({"pack", (tmp_.path() / "whole").string(), "--site", site().string(), "--key", key("k1.key")});
  ASSERT_EQ(r.exit_status, 0) << r.output;
  r = run_publisher({"rollout", "20", "--site", site().string(), "--key", key("k1.key")});
  ASSERT_EQ(r.exit_status, 0) << r.output;
  EXPECT_NE(r.output.find("100 % -> 20 %"), std::string::npos) << r.output;
  EXPECT_EQ(Record::parse(slurp(response)).back(), 20);
}

// Two-step publishing: a staged release lies beside the live one until promote puts it in place,
// byte for byte.
TEST_F(Publisher, AStagedReleaseIsPromotedInOneStep) {
  const fs::path live = site() / "api" / "app" / "version";
  const fs::path staged = site() / "api" / "app" / "staged" / "version";
  const std::string live_before = slurp(live);
  const std::string live_signature_before = slurp(site() / "api" / "app" / "version.minisig");
  make_client(tmp_.path() / "next", "1.0.71", [](Record&) {});
  ProcessOutcome r = run_publisher(
      {"pack", (tmp_.path() / "next").string(), "--site", site().string(), "--key", key("k1.key"), "--stage"});
  ASSERT_EQ(r.exit_status, 0) << r.output;
  EXPECT_NE(r.output.find("check it with verify SERVER_URL --staged"), std::string::npos) << r.output;
  EXPECT_EQ(slurp(live), live_before);
  EXPECT_EQ(slurp(site() / "api" / "app" / "version.minisig"), live_signature_before);
  const std::string staged_response = slurp(staged);
  const std::string staged_signature = slurp(site() / "api" / "app" / "staged" / "version.minisig");
  EXPECT_EQ(Record::parse(staged_response)["version"], "1.0.71");
  r = run_publisher({"promote", "--site", site().string()});
  ASSERT_EQ(r.exit_status, 0) << r.output;
  EXPECT_EQ(slurp(live), staged_response);
  EXPECT_EQ(slurp(site() / "api" / "app" / "version.minisig"), staged_signature);
  EXPECT_FALSE(fs::exists(staged));
  r = run_publisher({"promote", "--site", site().string()});
  EXPECT_NE(unwrapped(r.output).find("nothing is staged for channel stable"), std::string::npos) << r.output;
  // A live response signed after the staged one: clients would refuse the staged as older.
  make_client(tmp_.path() / "later", "1.0.72", [](Record&) {});
  const std::string old_time = std::to_string(std::time(nullptr) - 60);
  r = run_publisher({"pack", (tmp_.path() / "later").string(), "--site", site().string(), "--key", key("k1.key"),
                     "--stage", "--signed-at", old_time, "--allow-older-signature"});
  ASSERT_EQ(r.exit_status, 0) << r.output;
  r = run_publisher({"promote", "--site", site().string()});
  EXPECT_NE(unwrapped(r.output).find("before the live response's signature"), std::string::npos) << r.output;
  EXPECT_EQ(slurp(live), staged_response);
}

// What the refusals' flags and the key rotation publish.
TEST_F(Publisher, ExplicitFlagsAndTwoKeysPublish) {
  const std::string k1_line = public_key_line(tmp_.path() / "keys" / "k1.pub");
  const std::string k2_line = public_key_line(tmp_.path() / "keys" / "k2.pub");
  auto pack = [&](const std::string& version, const std::function<void(Record&)>& edit, std::vector<std::string> more) {
    const fs::path tree = tmp_.path() / ("flags-" + version);
    make_client(tree, version, edit);
    std::vector<std::string> args{"pack", tree.string(), "--site", site().string()};
    args.insert(args.end(), more.begin(), more.end());
    return run_publisher(args);
  };
  auto signatures = [&] { return brellium::parse_signatures(slurp(site() / "api" / "app" / "version.minisig")); };
  // A rotation without a gap: the release trusts both keys and is signed by both.
  ProcessOutcome r = pack("1.0.71",
                          [&](Record& v) {
                            v["update"]["public_key"] = {k1_line, k2_line};
                          },
                          {"--key", key("k1.key"), "--key", key("k2.key")});
  ASSERT_EQ(r.exit_status, 0) << r.output;
  ASSERT_EQ(signatures().size(), 2u);
  EXPECT_EQ(brellium::key_id_text(signatures()[0].key_id), key_id(key("k1.pub")));
  EXPECT_EQ(Record::parse(slurp(site() / "api" / "app" / "version"))["size"],
            fs::file_size(site() / "files" / "brellium_client_1.0.71.zip"));
  // Its clients trust k2 too: a resign with k2 alone (the last rotation step) is said out loud.
  r = run_publisher({"resign", "--site", site().string(), "--key", key("k2.key"), "--retire-key"});
  ASSERT_EQ(r.exit_status, 0) << r.output;
  // A client that still holds only k1 is rescued by signing with both keys again.
  r = run_publisher({"resign", "--site", site().string(), "--key", key("k1.key"), "--key", key("k2.key")});
  ASSERT_EQ(r.exit_status, 0) << r.output;
  ASSERT_EQ(signatures().size(), 2u);
  // A tree on a channel the site does not serve yet, said out loud.
  r = pack("1.0.71.1",
           [&](Record& v) {
             v["channel"] = "nightly";
             v["update"]["public_key"] = {k1_line, k2_line};
           },
           {"--key", key("k1.key"), "--key", key("k2.key"), "--channel", "stable", "--new-channel"});
  ASSERT_EQ(r.exit_status, 0) << r.output;
  // An expired signature is refreshed when the administrator says so.
  sign_by_hand(site(), key("k2.key"), "timestamp:1000\texpires:2000\tchannel:stable");
  r = run_publisher({"resign", "--site", site().string(), "--key", key("k2.key"), "--allow-older-signature"});
  EXPECT_EQ(r.exit_status, 2) << r.output;
  r = run_publisher(
      {"resign", "--site", site().string(), "--key", key("k2.key"), "--allow-older-signature", "--allow-expired"});
  ASSERT_EQ(r.exit_status, 0) << r.output;
  EXPECT_NE(r.output.find("refreshed version 1.0.71.1 (signed 1970-01-01 00:16:40 UTC)"), std::string::npos)
      << r.output;
  // A key made by the minisign tool without a password (-W) signs.
  if (fs::exists("/usr/bin/minisign")) {
    ProcessOutcome made =
        brellium::testing::run_process({"/usr/bin/minisign", "-G", "-W", "-p", key("tool.pub"), "-s", key("tool.key")});
    ASSERT_EQ(made.exit_status, 0) << made.output;
    r = pack("1.0.72",
             [&](Record& v) {
               v["update"]["public_key"] = {k2_line, public_key_line(key("tool.pub"))};
             },
             {"--key", key("k2.key"), "--key", key("tool.key")});
    ASSERT_EQ(r.exit_status, 0) << r.output;
    ProcessOutcome checked = brellium::testing::run_process(
        {"/usr/bin/minisign", "-V", "-p", key("k2.pub"), "-m", (site() / "api" / "app" / "version").string()});
    EXPECT_EQ(checked.exit_status, 0) << checked.output;  // the tool reads the first signature
  }
  // --lost-key: a release for clients reinstalled with a new key.
  r = pack("1.0.73", [&](Record& v) { v["update"]["public_key"] = k1_line; }, {"--key", key("k1.key"), "--lost-key"});
  ASSERT_EQ(r.exit_status, 0) << r.output;
  // --drop-key: said out loud, then published.
  r = pack("1.0.80", [](Record& v) { v.erase("update"); }, {"--key", key("k1.key"), "--drop-key"});
  ASSERT_EQ(r.exit_status, 0) << r.output;
  EXPECT_NE(r.output.find("they accept unsigned responses from then on"), std::string::npos) << r.output;
  EXPECT_EQ(r.exit_status, 0) << r.output;
}

// Two flags that turn a refusal into a release, one after the other on the same site. Going back
// to 1.0.69 makes that the current offer, so the following 1.0.72 counts as newer and needs no
// downgrade flag.
TEST_F(Publisher, AllowDowngradeRepublishesAnOlderReleaseAndKeyRotationIsExplicit) {
  make_client(tmp_.path() / "older", "1.0.69", [](Record&) {});
  ProcessOutcome r = run_publisher({"pack", (tmp_.path() / "older").string(), "--site", site().string(), "--key",
                                    key("k1.key"), "--allow-downgrade", "--minimum", "1.0.69"});
  ASSERT_EQ(r.exit_status, 0) << r.output;
  Record response = Record::parse(slurp(site() / "api" / "app" / "version"));
  EXPECT_EQ(response["version"], "1.0.69");
  // A minimum equal to the offered version is accepted; the refusal table covers one that lies
  // above it.
  EXPECT_EQ(response["minimum_supported_version"], "1.0.69");
  EXPECT_EQ(response["download_url"], "files/brellium_client_1.0.69.zip");

  // A release handing clients over to k2, signed with k1 (which the installed clients hold).
  make_client(tmp_.path() / "rotating", "1.0.72",
              [&](Record& v) { v["update"]["public_key"] = public_key_line(tmp_.path() / "keys" / "k2.pub"); });
  // The tree trusts only k2 while k1 signs, which without --rotate-key is refused as "holds none
  // of the signing keys". The mirror is given as a directory ending in a slash, and the check
  // below expects the package's file name to be added to it.
  r = run_publisher({"pack", (tmp_.path() / "rotating").string(), "--site", site().string(), "--key", key("k1.key"),
                     "--rotate-key", "--mirror", "https://mirror.example.invalid/brellium/"});
  ASSERT_EQ(r.exit_status, 0) << r.output;
  EXPECT_NE(r.output.find("key rotation: clients that install 1.0.72 require key"), std::string::npos) << r.output;
  // The second pack replaced the response, so it has to be read again; the record above still
  // describes 1.0.69.
  response = Record::parse(slurp(site() / "api" / "app" / "version"));
  EXPECT_EQ(response["download_mirrors"][0], "https://mirror.example.invalid/brellium/brellium_client_1.0.72.zip");
  // The package's names are flagged as UTF-8, so 资料/表.txt arrives as written.
  ProcessOutcome listing =
      brellium::testing::run_process({brellium::testing::kPython, "-c",
                                      "import sys, zipfile\n"
                                      "for i in zipfile.ZipFile(sys.argv[1]).infolist():\n"
                                      "    print(i.filename, 'utf8' if i.flag_bits & 0x800 else 'cp437')\n",
                                      (site() / "files" / "brellium_client_1.0.72.zip").string()});
  EXPECT_NE(listing.output.find("资料/表.txt utf8"), std::string::npos) << listing.output;
  // No temporary file may have been packed along with the client.
  EXPECT_EQ(listing.output.find(".tmp"), std::string::npos) << listing.output;
  // No scratch directory is left on the site.
  for (const auto& e : fs::directory_iterator(site())) {
    // rfind with position 0 can match only at the start of the name, so this tests for a prefix.
    EXPECT_EQ(e.path().filename().string().rfind(".brellium_publish", 0), std::string::npos) << e.path();
  }
}

// Each member's whole record (local header, data, descriptor) as "name digest" lines.
std::map<std::string, std::string> member_records(const fs::path& zip) {
  // A member runs from its own local header to the next member's, and the last one to the start of
  // the central directory. Sorting by header offset is what makes these neighbours. The digest
  // therefore covers header fields such as the modification time, not just the file's data.
  ProcessOutcome r =
      brellium::testing::run_process({brellium::testing::kPython, "-c",
                                      "import hashlib, sys, zipfile\n"
                                      "z = zipfile.ZipFile(sys.argv[1]); data = open(sys.argv[1], 'rb').read()\n"
                                      "items = sorted(z.infolist(), key=lambda i: i.header_offset)\n"
                                      "ends = [i.header_offset for i in items[1:]] + [z.start_dir]\n"
                                      "for i, end in zip(items, ends):\n"
                                      "    print(i.filename, hashlib.sha256(data[i.header_offset:end]).hexdigest())\n",
                                      zip.string()});
  // An ASSERT would not compile here, because it returns without a value and this function returns
  // a map.
  EXPECT_EQ(r.exit_status, 0) << r.output;
  std::map<std::string, std::string> records;
  std::size_t at = 0;
  while (at < r.output.size()) {
    const std::size_t end = r.output.find('\n', at);
    const std::string line = r.output.substr(at, end - at);
    // Splits at the last space: the digest contains none, while a file name may, so "a b.txt 12ab"
    // gives the name "a b.txt".
    records[line.substr(0, line.rfind(' '))] = line.substr(line.rfind(' ') + 1);
    // A last line without a line end stops the loop; adding 1 to npos would wrap to 0 and start
    // over.
    at = end == std::string::npos ? r.output.size() : end + 1;
  }
  return records;
}

// Packs two releases that differ in one source file, the version and all file times, then compares
// the zips member by member. A member record that changed although its file did not would show up
// in the list of differences. The second half follows the digests from the response to the chunk
// map and from there to the package.
TEST_F(Publisher, UnchangedFilesGiveIdenticalMemberRecordsAndEveryPackageHasItsChunkMap) {
  std::string library(300000, '\0');
  // A fixed pattern instead of random data, so both releases get the same bytes on every run. Byte
  // 0 is 0, byte 1 is 7919 % 251 = 138, byte 2 is 25, and the pattern repeats after 251 bytes.
  for (std::size_t i = 0; i < library.size(); ++i) library[i] = static_cast<char>((i * 7919) % 251);
  const auto make_release = [&](const std::string& version, const std::string& code, fs::file_time_type when) {
    const fs::path dir = tmp_.path() / version;
    make_client(dir, version, [](Record&) {});
    write_file(dir / "brellium_app" / "main.py", code);
    write_file(dir / "brellium_app" / "runtime.bin", library);
    // The second release's copy of the tree has other modification times throughout.
    for (const auto& e : fs::recursive_directory_iterator(dir)) fs::last_write_time(e.path(), when);
    ProcessOutcome r = run_publisher({"pack", dir.string(), "--site", site().string(), "--key", key("k1.key")});
    EXPECT_EQ(r.exit_status, 0) << r.output;
    return site() / "files" / ("brellium_client_" + version + ".zip");
  };
  const auto now = fs::file_time_type::clock::now();
  const fs::path first = make_release("1.0.71", "print('one')\n", now - std::chrono::hours(24 * 30));
  // Packed second because 1.0.72 must be newer than the site's offer. The package of 1.0.71 has to
  // stay on the site, as both are read below.
  const fs::path second = make_release("1.0.72", "print('two')\n", now);

  const auto before = member_records(first);
  const auto after = member_records(second);
  ASSERT_EQ(before.size(), after.size());
  std::vector<std::string> differing;
  for (const auto& [name, digest] : before) {
    // With equal sizes, a name found only in the first package makes at() throw, which gtest
    // reports as a failure, so a renamed member cannot go unnoticed.
    if (after.at(name) != digest) differing.push_back(name);
  }
  // The list comes out sorted because it is filled while walking a std::map. main.py differs by
  // its code and version.json by its version; run_app.py, runtime.bin and the others must match
  // despite file times 30 days apart.
  EXPECT_EQ(differing, (std::vector<std::string>{"brellium_app/main.py", "version.json"}));

  // The response names the chunk map of the package, and the map describes that package.
  const Record response = Record::parse(slurp(site() / "api" / "app" / "version"));
  ASSERT_EQ(response["chunk_map_url"], "files/brellium_client_1.0.72.zip.chunks");
  const std::string map_bytes = slurp(site() / "files" / "brellium_client_1.0.72.zip.chunks");
  // The digest is taken over the map file's raw bytes, before any parsing.
  EXPECT_EQ(response["chunk_map_sha256"],
            brellium::digest_hex(brellium::sha256_bytes(map_bytes.data(), map_bytes.size())));
  const brellium::ChunkMap map = brellium::parse_chunk_map(map_bytes);
  // Ties the map to this very package: its own digest and size fields must agree with the response
  // and with the zip on disk.
  EXPECT_EQ(brellium::digest_hex(map.package_sha256), response["sha256"]);
  EXPECT_EQ(map.package_size, fs::file_size(second));
  // Publishing 1.0.72 must leave the chunk map of the release before it in place.
  EXPECT_TRUE(fs::exists(site() / "files" / "brellium_client_1.0.71.zip.chunks"));
}

// A whole-client release that changes only the application leaves every runtime member at its
// offset, so the central directory's runtime entries (which hold the offsets) are the same bytes in
// both packages and a differential update does not fetch them again.
TEST_F(Publisher, AnApplicationChangeMovesNoRuntimeMemberOfAWholeClientPackage) {
  const std::string elf = slurp(fs::path(BRELLIUM_BIN_DIR) / "brellium_launcher");
  const auto make_release = [&](const std::string& version, const std::string& code) {
    const fs::path dir = tmp_.path() / ("whole-" + version);
    make_client(dir, version, [](Record& v) { v["client_entries"] = {"brellium_launcher", "Lib", "tcl"}; });
    write_file(dir / "brellium_app" / "main.py", code);
    write_file(dir / "brellium_launcher", elf.substr(0, 100000));
    // Names on both sides of the application's in sorted order.
    for (const char* name : {"Lib/os.py", "Lib/site.py", "tcl/init.tcl", "tcl/tk/button.tcl"})
      write_file(dir / name, std::string("# ") + name + "\n");
    ProcessOutcome r =
        run_publisher({"pack", dir.string(), "--site", site().string(), "--key", key("k1.key"), "--whole-client"});
    EXPECT_EQ(r.exit_status, 0) << r.output;
    return site() / "files" / ("brellium_client_" + version + ".zip");
  };
  const auto offsets = [](const fs::path& zip) {
    ProcessOutcome r = brellium::testing::run_process(
        {brellium::testing::kPython, "-c",
         "import sys, zipfile\n"
         "for i in zipfile.ZipFile(sys.argv[1]).infolist(): print(i.filename, i.header_offset)\n",
         zip.string()});
    EXPECT_EQ(r.exit_status, 0) << r.output;
    return r.output;
  };
  const std::string before = offsets(make_release("1.0.71", "print('one')\n"));
  const std::string after = offsets(make_release("1.0.72", "print('two, and a longer module')\n"));
  // The runtime's members (and the launcher) first, at the same offsets; the application after them.
  const std::string runtime = before.substr(0, before.find("brellium_app/"));
  EXPECT_NE(runtime.find("tcl/tk/button.tcl "), std::string::npos) << before;
  EXPECT_EQ(after.substr(0, runtime.size()), runtime) << after;
}

}  // namespace
