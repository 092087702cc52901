// Signed version responses end to end: the packaged launcher against nginx serving a site written
// by the publisher tool.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "launcher/base/json_record.h"
#include "tests/support/nginx_site_test.h"

namespace fs = std::filesystem;
using brellium::Record;
using brellium::testing::make_key_pair;
using brellium::testing::NginxSiteTest;
using brellium::testing::ProcessOutcome;
using brellium::testing::run_process;
using brellium::testing::run_publisher;
using brellium::testing::slurp;
using brellium::testing::write_file;

namespace {

class SignedUpdate : public NginxSiteTest {
 protected:
  void SetUp() override {
    NginxSiteTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    key_ = keygen("k1");
  }

  // A key pair made with the tool; returns the public key's base64 line.
  std::string keygen(const std::string& name) {
    return make_key_pair(key_file(name + ".pub"), key_file(name + ".key"));
  }
  fs::path key_file(const std::string& name) { return tmp_.path() / "keys" / name; }

  void make_client(const fs::path& dir, const std::string& version, const std::string& public_key,
                   bool updates_enabled = true) {
    brellium::testing::make_client(dir, version, nginx_->base_url());
    Record v = Record::parse(slurp(dir / "version.json"));
    v["update"] = Record::object();
    if (!updates_enabled) v["update"]["enabled"] = false;
    if (!public_key.empty()) v["update"]["public_key"] = public_key;
    write_file(dir / "version.json", v.dump(2) + "\n");
  }

  void install(const std::string& version, const std::string& public_key, bool updates_enabled = true) {
    make_client(root_, version, public_key, updates_enabled);
    if (!fs::exists(root_ / "brellium_launcher"))
      fs::copy_file(fs::path(BRELLIUM_BIN_DIR) / "brellium_launcher", root_ / "brellium_launcher");
  }

  // Publishes client `version` (carrying `client_key`) with the tool; extra arguments follow.
  void publish(const std::string& version, const std::string& client_key, std::vector<std::string> extra) {
    // The same client is packed from the same tree, so its package is the same file.
    std::string key_tag = client_key.substr(0, 16);
    for (char& c : key_tag) {
      if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    fs::path tree = tmp_.path() / ("client-" + version + "-" + key_tag);
    if (!fs::exists(tree)) make_client(tree, version, client_key);
    pack(tree, extra);
  }

  // Publishes client `version` whose update.public_key is `keys_json` (a JSON array of keys).
  void publish_with_keys(const std::string& version, const std::string& keys_json, std::vector<std::string> extra) {
    fs::path tree = tmp_.path() / ("client-" + version + "-list");
    make_client(tree, version, "");
    Record v = Record::parse(slurp(tree / "version.json"));
    v["update"]["public_key"] = keys_json.front() == '[' ? Record::parse(keys_json) : Record(keys_json);
    write_file(tree / "version.json", v.dump(2) + "\n");
    pack(tree, extra);
  }

  Record diagnostics() { return Record::parse(slurp(root_ / ".launcher" / "diagnostics.json")); }
  fs::path signature() { return site_ / "api" / "app" / "version.minisig"; }

  // The launcher refused the response with `text`: nothing downloaded, the install untouched,
  // the application started (an html client at 1.0.68 may start after a failed pass).
  void expect_refused(const std::string& text) {
    const std::size_t package_requests_before = count_package_requests();
    const std::string version_before = slurp(root_ / "version.json");
    ProcessOutcome r = launch();
    EXPECT_EQ(r.exit_status, 0) << r.output;
    EXPECT_NE(r.output.find("client running 1.0.68"), std::string::npos) << r.output;
    Record d = diagnostics();
    EXPECT_EQ(d["update_stage"], "preflight_failed");
    EXPECT_EQ(d["last_error"], text);
    EXPECT_EQ(slurp(root_ / "version.json"), version_before);
    EXPECT_FALSE(fs::exists(root_ / ".launcher" / "downloads"));
    EXPECT_EQ(count_package_requests(), package_requests_before);
    EXPECT_NE(log_text().find("Preflight update failed: " + text), std::string::npos);
  }

  std::size_t count_package_requests() {
    std::string log = nginx_->access_log();
    std::size_t n = 0;
    for (std::size_t at = 0; (at = log.find("/files/", at)) != std::string::npos; ++at) ++n;
    return n;
  }

  std::string key_;
};

TEST_F(SignedUpdate, SignedUpdateInstallsAndTheSigningTimeIsKept) {
  install("1.0.68", key_);
  publish("1.0.70", key_, {"--key", key_file("k1.key").string()});
  ProcessOutcome r = launch();
  EXPECT_EQ(r.exit_status, 0) << r.output;
  EXPECT_NE(r.output.find("client running 1.0.70"), std::string::npos) << r.output;
  EXPECT_EQ(installed_version(), "1.0.70");
  EXPECT_EQ(diagnostics()["update_stage"], "preflight_updated");
  const std::string comment = slurp(signature()).substr(slurp(signature()).find("timestamp:") + 10);
  EXPECT_EQ(slurp(root_ / ".launcher" / "accepted_signature_time"), comment.substr(0, comment.find('\t')) + "\n");
  // The signature was fetched beside the version request, query unchanged.
  EXPECT_NE(nginx_->access_log().find("GET /api/app/version.minisig?current_version=1.0.68&channel=stable "),
            std::string::npos)
      << nginx_->access_log();

  // The tool's dry run agrees.
  ProcessOutcome verify = run_publisher({"verify", nginx_->base_url(), "--public-key", key_file("k1.pub").string()});
  EXPECT_EQ(verify.exit_status, 0) << verify.output;
  EXPECT_NE(verify.output.find("verify: all steps passed"), std::string::npos) << verify.output;
}

TEST_F(SignedUpdate, EveryBadResponseIsRefusedBeforeAnyDownload) {
  install("1.0.68", key_);
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  // An old genuine offer, kept for the replay below.
  publish("1.0.70", key_, {"--key", key_file("k1.key").string(), "--signed-at", std::to_string(now - 1000)});
  const std::string old_response = slurp(response());
  const std::string old_signature = slurp(signature());
  publish("1.0.71", key_, {"--key", key_file("k1.key").string(), "--signed-at", std::to_string(now - 100)});
  const std::string good_response = slurp(response());
  const std::string good_signature = slurp(signature());

  {
    SCOPED_TRACE("tampered response");
    std::string tampered = good_response;
    tampered.replace(tampered.find("1.0.71"), 6, "1.0.72");
    write_file(response(), tampered);
    expect_refused("version response signature is invalid");
  }
  {
    SCOPED_TRACE("tampered signature");
    write_file(response(), good_response);
    std::string tampered = good_signature;
    const std::size_t line = tampered.find('\n') + 10;
    tampered[line] = tampered[line] == 'A' ? 'B' : 'A';
    write_file(signature(), tampered);
    expect_refused("version response signature is invalid");
  }
  {
    SCOPED_TRACE("tampered trusted comment");
    std::string tampered = good_signature;
    tampered.replace(tampered.find("expires:") + 8, 1, "9");
    write_file(signature(), tampered);
    expect_refused("version response signature is invalid");
  }
  {
    SCOPED_TRACE("missing signature");
    fs::remove(signature());
    expect_refused("version response signature is missing");
  }
  {
    SCOPED_TRACE("signed with another key");
    keygen("other");
    fs::path other_site = tmp_.path() / "other-site";
    fs::path tree = tmp_.path() / "client-other";
    make_client(tree, "1.0.71", "");
    ProcessOutcome r =
        run_publisher({"pack", tree.string(), "--site", other_site.string(), "--key", key_file("other.key").string()});
    ASSERT_EQ(r.exit_status, 0) << r.output;
    fs::copy_file(other_site / "api" / "app" / "version", response(), fs::copy_options::overwrite_existing);
    fs::copy_file(other_site / "api" / "app" / "version.minisig", signature(), fs::copy_options::overwrite_existing);
    expect_refused("version response signature is invalid");
  }
  {
    SCOPED_TRACE("replayed older response");
    // A check with updating switched off accepts the current offer (and its signing time) and
    // installs nothing; the old offer served afterwards is a replay.
    write_file(response(), good_response);
    write_file(signature(), good_signature);
    install("1.0.68", key_, /*updates_enabled=*/false);
    ProcessOutcome r = launch();
    ASSERT_EQ(diagnostics()["update_stage"], "preflight_checked") << r.output;
    install("1.0.68", key_);
    write_file(response(), old_response);
    write_file(signature(), old_signature);
    expect_refused("version response signature is older than the one already accepted");
  }
  {
    SCOPED_TRACE("expired signature");
    if (access("/usr/bin/minisign", X_OK) != 0) GTEST_SKIP() << "minisign is not installed";
    fs::remove(root_ / ".launcher" / "accepted_signature_time");
    // Signed ten days ago for one day, with the minisign tool.
    const std::string comment =
        "timestamp:" + std::to_string(now - 864000) + "\texpires:" + std::to_string(now - 777600);
    ProcessOutcome m = run_process({"/usr/bin/minisign", "-S", "-s", key_file("k1.key").string(), "-m",
                                    response().string(), "-x", signature().string(), "-t", comment});
    ASSERT_EQ(m.exit_status, 0) << m.output;
    expect_refused("version response signature has expired");
    ProcessOutcome verify = run_publisher({"verify", nginx_->base_url(), "--public-key", key_file("k1.pub").string()});
    EXPECT_NE(verify.exit_status, 0) << verify.output;
    EXPECT_NE(verify.output.find("FAILED  signature: version response signature has expired"), std::string::npos)
        << verify.output;
  }
  // The administrator's way out of an expired offer: a fresh signature for the same response,
  // asked for explicitly (an expired signature may be an older release put back on the site).
  ProcessOutcome r = run_publisher({"resign", "--site", site_.string(), "--key", key_file("k1.key").string()});
  EXPECT_NE(brellium::testing::unwrapped(r.output).find("pass --allow-expired"), std::string::npos) << r.output;
  r = run_publisher({"resign", "--site", site_.string(), "--key", key_file("k1.key").string(), "--allow-expired"});
  ASSERT_EQ(r.exit_status, 0) << r.output;
  launch();
  EXPECT_EQ(installed_version(), "1.0.70");
}

// A signature made by Debian's minisign tool with the tool's key is as good as the publisher's own.
TEST_F(SignedUpdate, SignatureMadeWithTheMinisignToolInstalls) {
  if (access("/usr/bin/minisign", X_OK) != 0) GTEST_SKIP() << "minisign is not installed";
  install("1.0.68", key_);
  publish("1.0.70", key_, {"--key", key_file("k1.key").string()});
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  ProcessOutcome m = run_process({"/usr/bin/minisign", "-S", "-s", key_file("k1.key").string(), "-m",
                                  response().string(), "-x", signature().string(), "-t",
                                  "timestamp:" + std::to_string(now) + " expires:" + std::to_string(now + 3600)});
  ASSERT_EQ(m.exit_status, 0) << m.output;
  ProcessOutcome r = launch();
  EXPECT_EQ(installed_version(), "1.0.70") << r.output << log_text();
}

// A release carries a new key; the next check already requires it.
TEST_F(SignedUpdate, KeyRotationCarriesOverToTheNextUpdate) {
  const std::string key2 = keygen("k2");
  install("1.0.68", key_);
  publish("1.0.70", key2, {"--key", key_file("k1.key").string(), "--rotate-key"});
  launch();
  ASSERT_EQ(installed_version(), "1.0.70");
  EXPECT_EQ(Record::parse(slurp(root_ / "version.json"))["update"]["public_key"], key2);

  // An offer still signed with the old key (the publisher refuses it unless forced) is now refused ...
  publish("1.0.71", key2, {"--key", key_file("k1.key").string(), "--rotate-key", "--lost-key"});
  const std::string before = slurp(root_ / "version.json");
  ProcessOutcome refused = launch();
  EXPECT_EQ(diagnostics()["last_error"], "version response signature is invalid") << refused.output;
  EXPECT_EQ(slurp(root_ / "version.json"), before);
  // ... and one signed with the new key installs.
  publish("1.0.71", key2, {"--key", key_file("k2.key").string(), "--allow-downgrade", "--retire-key"});
  launch();
  EXPECT_EQ(installed_version(), "1.0.71");
}

// A rotation without a gap: a release that trusts both keys, signed by both, then one that trusts
// only the new key, still signed by both until every client holds it. A client that follows each
// release and one that skips the first never fail a check.
TEST_F(SignedUpdate, KeyRotationWithTwoKeysLeavesNoClientBehind) {
  const std::string key2 = keygen("k2");
  const std::string both_keys = Record({key_, key2}).dump();
  const std::vector<std::string> both{"--key", key_file("k1.key").string(), "--key", key_file("k2.key").string()};
  const fs::path follower = tmp_.path() / "follower";
  const fs::path skipper = tmp_.path() / "skipper";
  auto launch_at = [&](const fs::path& root) {
    root_ = root;
    ProcessOutcome r = launch();
    EXPECT_EQ(diagnostics()["update_stage"], "preflight_updated")
        << r.output << slurp(root / ".launcher" / "launcher.log");
    return installed_version();
  };
  for (const fs::path& root : {follower, skipper}) {
    root_ = root;
    install("1.0.68", key_);
  }
  publish_with_keys("1.0.70", both_keys, both);
  EXPECT_EQ(launch_at(follower), "1.0.70");
  EXPECT_EQ(Record::parse(slurp(follower / "version.json"))["update"]["public_key"], Record::parse(both_keys));
  publish_with_keys("1.0.71", key2, both);
  EXPECT_EQ(launch_at(follower), "1.0.71");
  // The skipper still holds only the old key: the old key's signature lets it through.
  EXPECT_EQ(launch_at(skipper), "1.0.71");
  // Every client holds the new key: the old one can go, said out loud.
  publish_with_keys("1.0.72", key2, {"--key", key_file("k2.key").string(), "--retire-key"});
  EXPECT_EQ(launch_at(follower), "1.0.72");
  EXPECT_EQ(launch_at(skipper), "1.0.72");
}

// A genuine signed response names its package's size: a server that serves a larger file under
// the package's name never gets it downloaded, and nothing is kept.
TEST_F(SignedUpdate, APackageOfAnotherSizeIsNeverDownloaded) {
  install("1.0.68", key_);
  publish("1.0.70", key_, {"--key", key_file("k1.key").string()});
  const fs::path package = site_ / "files" / "brellium_client_1.0.70.zip";
  const std::uintmax_t size = fs::file_size(package);
  write_file(package, slurp(package) + std::string(8 * 1048576, 'x'));  // the signed size no longer fits
  ProcessOutcome r = launch();
  const std::string error = diagnostics()["last_error"].get<std::string>();
  EXPECT_EQ(error, "download failed after 3 attempts: package size mismatch: the version response names " +
                       std::to_string(size) + " bytes, the server announces " + std::to_string(size + 8 * 1048576))
      << r.output;
  EXPECT_EQ(installed_version(), "1.0.68");
  EXPECT_TRUE(fs::is_empty(root_ / ".launcher" / "downloads"));
  // What nginx sent for the package: the probes' bytes, never the body.
  std::uintmax_t sent = 0;
  std::istringstream log(nginx_->access_log());
  for (std::string line; std::getline(log, line);) {
    if (line.find(" /files/") == std::string::npos) continue;
    std::istringstream fields(line.substr(line.rfind("HTTP/1.1\" ") + 10));
    int status = 0;
    std::uintmax_t bytes = 0;
    fields >> status >> bytes;
    sent += bytes;
  }
  EXPECT_LE(sent, 3u) << nginx_->access_log();  // one byte of each attempt's range probe
}

// The dry run reports what would hurt clients: a signing time later than its clock, a minimum
// above the offer (a hand-edited response signed with the minisign tool), and a release whose
// clients would hold no key.
TEST_F(SignedUpdate, VerifyReportsWhatWouldHurtClients) {
  if (access("/usr/bin/minisign", X_OK) != 0) GTEST_SKIP() << "minisign is not installed";
  publish("1.0.70", key_, {"--key", key_file("k1.key").string()});
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  auto sign_with_tool = [&](std::int64_t at) {
    ProcessOutcome m = run_process(
        {"/usr/bin/minisign", "-S", "-s", key_file("k1.key").string(), "-m", response().string(), "-x",
         signature().string(), "-t",
         "timestamp:" + std::to_string(at) + "\texpires:" + std::to_string(at + 86400) + "\tchannel:stable"});
    ASSERT_EQ(m.exit_status, 0) << m.output;
  };
  auto verify = [&] {
    return run_publisher({"verify", nginx_->base_url(), "--public-key", key_file("k1.pub").string()});
  };
  sign_with_tool(now + 7 * 86400);
  ProcessOutcome r = verify();
  EXPECT_NE(r.exit_status, 0) << r.output;
  EXPECT_NE(r.output.find("FAILED  signature: signed "), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("later than this machine's clock"), std::string::npos) << r.output;

  Record edited = Record::parse(slurp(response()));
  edited["minimum_supported_version"] = "1.0.72";
  write_file(response(), edited.dump(2) + "\n");
  sign_with_tool(now);
  r = verify();
  EXPECT_NE(r.exit_status, 0) << r.output;
  EXPECT_NE(r.output.find("minimum_supported_version 1.0.72 is above the offered version 1.0.70"), std::string::npos)
      << r.output;

  fs::path tree = tmp_.path() / "client-keyless";
  make_client(tree, "1.0.71", "");
  ASSERT_NO_FATAL_FAILURE(pack(tree, {"--key", key_file("k1.key").string(), "--drop-key"}));
  r = verify();
  EXPECT_EQ(r.exit_status, 0) << r.output;
  EXPECT_NE(r.output.find("note    keys: clients that install 1.0.71 hold no update.public_key"), std::string::npos)
      << r.output;
}

// Channels: each has its own response and signature; a signature made for one channel does not
// serve another.
TEST_F(SignedUpdate, ChannelsHaveTheirOwnSignedResponses) {
  install("1.0.68", key_);
  Record v = Record::parse(slurp(root_ / "version.json"));
  v["channel"] = "beta";
  write_file(root_ / "version.json", v.dump(2));
  publish("1.0.70", key_, {"--key", key_file("k1.key").string()});
  publish("1.0.80", key_, {"--key", key_file("k1.key").string(), "--channel", "beta"});
  ASSERT_TRUE(fs::exists(site_ / "api" / "app" / "version-beta.minisig"));
  // The stable offer served as beta's is refused.
  fs::copy_file(response(), site_ / "api" / "app" / "version-beta", fs::copy_options::overwrite_existing);
  fs::copy_file(signature(), site_ / "api" / "app" / "version-beta.minisig", fs::copy_options::overwrite_existing);
  launch();
  EXPECT_EQ(diagnostics()["last_error"], "version response signature is invalid");
  publish("1.0.80", key_, {"--key", key_file("k1.key").string(), "--channel", "beta", "--allow-downgrade"});
  launch();
  EXPECT_EQ(installed_version(), "1.0.80");
}

}  // namespace
