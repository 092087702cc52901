// The administrator's tool against a real signed fleet: several install roots of the packaged
// launcher, nginx on 127.0.0.1 serving a site that brellium_publish writes. What an attacker who
// can write to the site but holds no key can reach through the routine commands, what a freshness
// key can and cannot do, a staged rollout, two-step publishing and the rescue of a client
// stranded by a rotation done too early.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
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
using brellium::testing::unwrapped;
using brellium::testing::write_file;

namespace {

class PublisherFleet : public NginxSiteTest {
 protected:
  void SetUp() override {
    NginxSiteTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    k1_ = keygen("k1");
  }

  std::string keygen(const std::string& name, bool freshness = false) {
    return make_key_pair(key(name + ".pub"), key(name + ".key"), freshness);
  }
  std::string key(const std::string& name) { return (tmp_.path() / "keys" / name).string(); }

  // A client tree of `version` trusting `keys` (a key line or a JSON list), and `freshness_key`.
  void make_client(const fs::path& dir, const std::string& version, const Record& keys,
                   const std::string& freshness_key = "") {
    brellium::testing::make_client(dir, version, nginx_->base_url());
    Record v = Record::parse(slurp(dir / "version.json"));
    v["update"] = {{"public_key", keys}};
    if (!freshness_key.empty()) v["update"]["freshness_key"] = freshness_key;
    write_file(dir / "version.json", v.dump(2) + "\n");
  }

  // `count` install roots of client 1.0.68 with the packaged launcher.
  std::vector<fs::path> fleet(int count, const Record& keys, const std::string& freshness_key = "",
                              const std::string& name = "client") {
    std::vector<fs::path> roots;
    for (int i = 0; i < count; ++i) {
      const fs::path root = tmp_.path() / (name + std::to_string(i));
      make_client(root, "1.0.68", keys, freshness_key);
      fs::copy_file(fs::path(BRELLIUM_BIN_DIR) / "brellium_launcher", root / "brellium_launcher");
      roots.push_back(root);
    }
    return roots;
  }

  ProcessOutcome launch_at(const fs::path& root) {
    root_ = root;
    return launch();
  }
  std::string version_at(const fs::path& root) { return brellium::testing::installed_version(root); }
  std::string log_at(const fs::path& root) { return slurp(root / ".launcher" / "launcher.log"); }
  std::string last_error(const fs::path& root) {
    return brellium::member_text(Record::parse(slurp(root / ".launcher" / "diagnostics.json")), "last_error");
  }

  // Packs client `version` (trusting `keys`, and `freshness_key`) with `extra` arguments; the
  // tool's outcome.
  ProcessOutcome publish(const std::string& version, const Record& keys, const std::vector<std::string>& extra,
                         const std::string& freshness_key = "") {
    const fs::path tree = tmp_.path() / ("tree-" + version + "-" + std::to_string(++trees_));
    make_client(tree, version, keys, freshness_key);
    std::vector<std::string> args{"pack", tree.string(), "--site", site_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_publisher(args);
  }

  fs::path signature_file() const { return site_ / "api" / "app" / "version.minisig"; }

  std::string k1_;
  int trees_ = 0;
};

// Someone who can write to the site but holds no key puts something of their own there and waits
// for the routine resign: resign refuses it, the site stays as they left it, and every client
// refuses it too; the genuine response put back is refreshed as before.
TEST_F(PublisherFleet, ResignRefusesWhatSomeoneWithoutTheKeyPutOnTheSite) {
  const auto roots = fleet(3, k1_);
  ProcessOutcome r = publish("1.0.70", k1_, {"--key", key("k1.key")});
  ASSERT_EQ(r.exit_status, 0) << r.output;
  for (const auto& root : roots) {
    launch_at(root);
    ASSERT_EQ(version_at(root), "1.0.70") << log_at(root);
  }
  const std::string genuine_response = slurp(response());
  const std::string genuine_signature = slurp(signature_file());

  // The attacker's own consistent release (package, digest, version, a client that trusts their
  // key), built with the tool on a site of their own and copied over the real one.
  keygen("attacker");
  const fs::path theirs = tmp_.path() / "attackers-site";
  const fs::path tree = tmp_.path() / "attackers-tree";
  make_client(tree, "1.0.99", brellium::testing::public_key_line(key("attacker.pub")));
  r = run_publisher({"pack", tree.string(), "--site", theirs.string(), "--key", key("attacker.key")});
  ASSERT_EQ(r.exit_status, 0) << r.output;
  struct Attack {
    const char* what;
    std::function<void()> plant;
    std::string refusal;
  };
  const Attack attacks[] = {
      {"their own signed release",
       [&] {
         fs::copy(theirs / "files", site_ / "files", fs::copy_options::recursive | fs::copy_options::skip_existing);
         fs::copy_file(theirs / "api" / "app" / "version", response(), fs::copy_options::overwrite_existing);
         fs::copy_file(theirs / "api" / "app" / "version.minisig", signature_file(),
                       fs::copy_options::overwrite_existing);
       },
       "carries no valid signature by a key you trust (it is signed with key"},
      {"the genuine response pointed at their package",
       [&] {
         write_file(signature_file(), genuine_signature);
         Record edited = Record::parse(genuine_response);
         edited["version"] = "1.0.99";
         edited["download_url"] = "files/brellium_client_1.0.99.zip";
         edited["sha256"] = Record::parse(slurp(theirs / "api" / "app" / "version"))["sha256"];
         edited.erase("size");
         edited.erase("chunk_map_url");
         edited.erase("chunk_map_sha256");
         write_file(response(), edited.dump(2) + "\n");
       },
       "does not verify"},
  };
  for (const Attack& attack : attacks) {
    SCOPED_TRACE(attack.what);
    attack.plant();
    const std::string planted_response = slurp(response());
    const std::string planted_signature = slurp(signature_file());
    r = run_publisher({"resign", "--site", site_.string(), "--key", key("k1.key")});
    EXPECT_EQ(r.exit_status, 2) << r.output;
    EXPECT_NE(unwrapped(r.output).find(attack.refusal), std::string::npos) << r.output;
    EXPECT_EQ(slurp(response()), planted_response);
    EXPECT_EQ(slurp(signature_file()), planted_signature);
    for (const auto& root : roots) {
      launch_at(root);
      EXPECT_EQ(version_at(root), "1.0.70");
      EXPECT_EQ(last_error(root), "version response signature is invalid");
    }
  }
  // The genuine pair put back is refreshed, and the fleet checks again.
  write_file(response(), genuine_response);
  write_file(signature_file(), genuine_signature);
  r = run_publisher({"resign", "--site", site_.string(), "--key", key("k1.key")});
  ASSERT_EQ(r.exit_status, 0) << r.output;
  for (const auto& root : roots) {
    launch_at(root);
    EXPECT_EQ(Record::parse(slurp(root / ".launcher" / "diagnostics.json"))["update_stage"], "preflight_checked");
  }
}

// The last rotation step done too early strands a client that holds only the old key; pack says
// so unless told, and signing the current response with both keys again rescues the client.
TEST_F(PublisherFleet, ReSigningWithBothKeysRescuesAStrandedClient) {
  const std::string k2 = keygen("k2");
  const Record both = Record::array({k1_, k2});
  const fs::path follower = fleet(1, k1_, "", "follower")[0];
  const fs::path skipper = fleet(1, k1_, "", "skipper")[0];
  ASSERT_EQ(publish("1.0.70", both, {"--key", key("k1.key"), "--key", key("k2.key")}).exit_status, 0);
  launch_at(follower);
  ASSERT_EQ(version_at(follower), "1.0.70");
  // The new key alone, before the skipper installed a release that trusts it.
  ProcessOutcome r = publish("1.0.71", k2, {"--key", key("k2.key")});
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_NE(unwrapped(r.output).find("pass --retire-key once every client has installed"), std::string::npos)
      << r.output;
  ASSERT_EQ(publish("1.0.71", k2, {"--key", key("k2.key"), "--retire-key"}).exit_status, 0);
  launch_at(follower);
  EXPECT_EQ(version_at(follower), "1.0.71");
  launch_at(skipper);
  EXPECT_EQ(version_at(skipper), "1.0.68");
  EXPECT_EQ(last_error(skipper), "version response signature is invalid");
  // The rescue: the same response, signed with both keys again.
  r = run_publisher({"resign", "--site", site_.string(), "--key", key("k1.key"), "--key", key("k2.key")});
  ASSERT_EQ(r.exit_status, 0) << r.output;
  launch_at(skipper);
  EXPECT_EQ(version_at(skipper), "1.0.71") << log_at(skipper);
  launch_at(follower);
  EXPECT_EQ(last_error(follower), "");
}

// The freshness key keeps exactly what the release key signed alive: a freshness-only resign
// revives an offer whose freshness signature expired, never one whose release signature did,
// and a stolen freshness key signing changed content gets nothing installed.
TEST_F(PublisherFleet, AFreshnessOnlyResignExtendsLifeAndCannotChangeContent) {
  const std::string f1 = keygen("f1", /*freshness=*/true);
  const auto roots = fleet(2, k1_, f1);
  const std::int64_t now = std::time(nullptr);
  // Signed three days ago: the release signature for 30 days, the freshness one for a day.
  ProcessOutcome r = publish("1.0.70", k1_,
                             {"--key", key("k1.key"), "--freshness-key", key("f1.key"), "--signed-at",
                              std::to_string(now - 3 * 86400), "--expires", "30", "--freshness-expires", "1"},
                             f1);
  ASSERT_EQ(r.exit_status, 0) << r.output;
  for (const auto& root : roots) {
    launch_at(root);
    EXPECT_EQ(version_at(root), "1.0.68");
    EXPECT_EQ(last_error(root), "version response signature has expired") << log_at(root);
  }
  // verify, as a client that requires the freshness signature, says which one has expired.
  const std::vector<std::string> as_fresh_client{"verify",      nginx_->base_url(), "--public-key",
                                                 key("k1.pub"), "--freshness-key",  key("f1.pub")};
  r = run_publisher(as_fresh_client);
  EXPECT_NE(r.output.find("FAILED  freshness: version response signature has expired"), std::string::npos) << r.output;
  const std::string release_lines = slurp(signature_file()).substr(0, slurp(signature_file()).find("untrusted", 1));
  // The release key stays offline: the freshness key alone refreshes.
  r = run_publisher(
      {"resign", "--site", site_.string(), "--freshness-key", key("f1.key"), "--public-key", key("k1.pub")});
  ASSERT_EQ(r.exit_status, 0) << r.output;
  EXPECT_EQ(slurp(signature_file()).rfind(release_lines, 0), 0u) << "the release signature changed";
  r = run_publisher(as_fresh_client);
  EXPECT_NE(r.output.find("ok      freshness: key "), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("verify: all steps passed"), std::string::npos) << r.output;
  for (const auto& root : roots) {
    launch_at(root);
    EXPECT_EQ(version_at(root), "1.0.70") << log_at(root);
  }

  // A changed response: resign --freshness-key refuses; a freshness signature made for it by hand
  // with the (stolen) freshness key is refused by every client.
  ASSERT_EQ(publish("1.0.71", k1_, {"--key", key("k1.key"), "--freshness-key", key("f1.key")}, f1).exit_status, 0);
  const std::string genuine = slurp(response());
  std::string changed = genuine;
  changed.replace(changed.find("1.0.71"), 6, "1.0.72");
  write_file(response(), changed);
  r = run_publisher(
      {"resign", "--site", site_.string(), "--freshness-key", key("f1.key"), "--public-key", key("k1.pub")});
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_NE(unwrapped(r.output).find("carries no valid signature by a key you trust"), std::string::npos) << r.output;
  if (access("/usr/bin/minisign", X_OK) == 0) {
    const std::string comment = "timestamp:" + std::to_string(now) + "\texpires:" + std::to_string(now + 86400) +
                                "\tchannel:stable\trole:freshness\tfile:version";
    const fs::path by_hand = tmp_.path() / "by-hand.minisig";
    ProcessOutcome m = run_process({"/usr/bin/minisign", "-S", "-s", key("f1.key"), "-m", response().string(), "-x",
                                    by_hand.string(), "-t", comment});
    ASSERT_EQ(m.exit_status, 0) << m.output;
    const std::string release_only = slurp(signature_file()).substr(0, slurp(signature_file()).find("untrusted", 1));
    write_file(signature_file(), release_only + slurp(by_hand));
    for (const auto& root : roots) {
      launch_at(root);
      EXPECT_EQ(version_at(root), "1.0.70");
      EXPECT_EQ(last_error(root), "version response signature is invalid");
    }
  }
  write_file(response(), genuine);

  // The hard limit: a release signature that has expired cannot be refreshed by the freshness key.
  ASSERT_EQ(publish("1.0.72", k1_,
                    {"--key", key("k1.key"), "--freshness-key", key("f1.key"), "--signed-at",
                     std::to_string(now - 2 * 86400 + 100), "--expires", "1", "--allow-older-signature"},
                    f1)
                .exit_status,
            0);
  r = run_publisher(
      {"resign", "--site", site_.string(), "--freshness-key", key("f1.key"), "--public-key", key("k1.pub")});
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_NE(unwrapped(r.output).find("a freshness signature cannot extend it"), std::string::npos) << r.output;
  for (const auto& root : roots) {
    launch_at(root);
    EXPECT_EQ(version_at(root), "1.0.70");
  }
}

// A rollout at a share reaches exactly the clients whose place is below it, 0 halts, and raising
// it keeps the earlier ones in.
TEST_F(PublisherFleet, ARolloutReachesItsShareAndZeroHalts) {
  const auto roots = fleet(8, k1_);
  ASSERT_EQ(publish("1.0.70", k1_, {"--key", key("k1.key")}).exit_status, 0);
  // Known identifiers, and each client's place for 1.0.71 computed here on its own.
  std::string ids;
  for (std::size_t i = 0; i < roots.size(); ++i) {
    std::string id = std::string(31, '0') + "0123456789abcdef"[i];
    write_file(roots[i] / ".launcher" / "rollout_id", id + "\n");
    ids += id + " ";
  }
  for (const auto& root : roots) {
    launch_at(root);
    ASSERT_EQ(version_at(root), "1.0.70");
  }
  ProcessOutcome places = run_process({brellium::testing::kPython, "-c",
                                       "import hashlib, sys\n"
                                       "for i in sys.argv[1].split():\n"
                                       "    d = hashlib.sha256((i + '\\n1.0.71').encode()).digest()\n"
                                       "    print(int.from_bytes(d[:8], 'big') % 10000 / 100)\n",
                                       ids});
  ASSERT_EQ(places.exit_status, 0) << places.output;
  std::vector<double> place;
  for (std::size_t at = 0; at < places.output.size();) {
    const std::size_t end = places.output.find('\n', at);
    place.push_back(std::stod(places.output.substr(at, end - at)));
    at = end + 1;
  }
  ASSERT_EQ(place.size(), roots.size());

  ASSERT_EQ(publish("1.0.71", k1_, {"--key", key("k1.key"), "--rollout", "0"}).exit_status, 0);
  for (const auto& root : roots) {
    launch_at(root);
    EXPECT_EQ(version_at(root), "1.0.70");
    EXPECT_NE(log_at(root).find("Update to 1.0.71 deferred: the release is halted (0 % of clients)"),
              std::string::npos);
  }
  std::map<std::string, bool> inside_before;
  for (const int share : {30, 70, 100}) {
    SCOPED_TRACE(share);
    ProcessOutcome r =
        run_publisher({"rollout", std::to_string(share), "--site", site_.string(), "--key", key("k1.key")});
    ASSERT_EQ(r.exit_status, 0) << r.output;
    for (std::size_t i = 0; i < roots.size(); ++i) {
      launch_at(roots[i]);
      const bool inside = place[i] < share;
      EXPECT_EQ(version_at(roots[i]), inside ? "1.0.71" : "1.0.70") << "place " << place[i];
      // A client inside at a lower share stays inside (it installed then).
      if (inside_before[roots[i].string()]) EXPECT_EQ(version_at(roots[i]), "1.0.71");
      inside_before[roots[i].string()] = inside;
    }
  }
}

// A staged release is invisible to every client until it is promoted; verify --staged checks it
// against the real server first.
TEST_F(PublisherFleet, AStagedReleaseIsInvisibleUntilPromoted) {
  const auto roots = fleet(2, k1_);
  ASSERT_EQ(publish("1.0.70", k1_, {"--key", key("k1.key")}).exit_status, 0);
  ASSERT_EQ(publish("1.0.71", k1_, {"--key", key("k1.key"), "--stage"}).exit_status, 0);
  for (const auto& root : roots) {
    launch_at(root);
    EXPECT_EQ(version_at(root), "1.0.70") << log_at(root);
  }
  EXPECT_EQ(nginx_->access_log().find("/staged/"), std::string::npos) << "a client asked for the staged release";
  ProcessOutcome live = run_publisher({"verify", nginx_->base_url(), "--public-key", key("k1.pub")});
  EXPECT_NE(live.output.find("version 1.0.70"), std::string::npos) << live.output;
  ProcessOutcome staged = run_publisher(
      {"verify", nginx_->base_url(), "--staged", "--public-key", key("k1.pub"), "--current-version", "1.0.70"});
  EXPECT_EQ(staged.exit_status, 0) << staged.output;
  EXPECT_NE(staged.output.find("/api/app/staged/version?"), std::string::npos) << staged.output;
  EXPECT_NE(staged.output.find("version 1.0.71"), std::string::npos) << staged.output;
  EXPECT_NE(staged.output.find("verify: all steps passed"), std::string::npos) << staged.output;
  ProcessOutcome r = run_publisher({"promote", "--site", site_.string()});
  ASSERT_EQ(r.exit_status, 0) << r.output;
  for (const auto& root : roots) {
    launch_at(root);
    EXPECT_EQ(version_at(root), "1.0.71") << log_at(root);
  }
}

}  // namespace
