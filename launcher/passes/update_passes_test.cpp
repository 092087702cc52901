// The update passes in-process against the fixture server: diagnostics records, progress texts,
// the checks that run before any window or request, and the start gate's inputs.
#include "launcher/passes/update_passes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "launcher/base/env.h"
#include "launcher/base/errors.h"
#include "launcher/base/install_paths.h"
#include "launcher/base/json_record.h"
#include "launcher/base/platform.h"
#include "launcher/download/download_update.h"
#include "launcher/download/sha256_file.h"
#include "launcher/install/install_limits.h"
#include "launcher/install/install_package.h"
#include "launcher/install/install_record.h"
#include "launcher/install/test_archives.h"
#include "launcher/passes/apply_update.h"
#include "launcher/passes/new_launcher_record.h"
#include "launcher/passes/update_lock.h"
#include "launcher/progress/update_progress.h"
#include "launcher/signing/rollout.h"
#include "launcher/signing/signed_response.h"
#include "launcher/signing/signing_crypto.h"
#include "tests/support/fixture_server.h"
#include "tests/support/immutable_file.h"
#include "tests/support/recorded_progress.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_env.h"
#include "tests/support/update_site.h"

namespace brellium {
namespace {

namespace fs = std::filesystem;
using testing::FixtureServer;
using testing::slurp;
using testing::TempDir;
using testing::write_file;

std::vector<std::string> keys_of(const Record& r) {
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  return keys;
}

const std::vector<std::string> kBase = {
    "timestamp",     "root",     "executable", "frozen", "expected_install_root", "is_expected_install_root",
    "local_version", "ui_engine"};

std::vector<std::string> with_base(std::vector<std::string> extra) {
  std::vector<std::string> all = kBase;
  all.insert(all.end(), extra.begin(), extra.end());
  return all;
}

class UpdatePasses : public ::testing::Test {
 protected:
  void SetUp() override { write_client(tmp_.path() / "root", "1.0.68"); }

  void write_client(const fs::path& dir, const std::string& version) {
    Record v = Record::object();
    v["version"] = version;
    v["ui_engine"] = "html";
    v["auth"] = {{"server_url", server_.url("/base/")}};
    write_file(dir / "version.json", v.dump());
    write_file(dir / "run_app.py", "print('" + version + "')\n");
    write_file(dir / "brellium_app" / "__init__.py", "");
  }

  // Serves a package of a client of `package_version` and returns its SHA-256.
  std::string publish(const std::string& package_version) {
    fs::path tree = tmp_.path() / ("tree-" + package_version);
    write_client(tree, package_version);
    testing::Package p = testing::make_package(tree, tmp_.path() / ("out-" + package_version));
    server_.serve_bytes("/base/files/c.zip", p.zip_bytes);
    return p.sha256;
  }

  void offer(const Record& response) { server_.serve_json("/base/api/app/version", response.dump()); }

  // Serves `body` as the version response with its signature by `key`, valid for an hour.
  void serve_signed(const std::string& body, const MinisignKeyPair& key) {
    server_.serve_bytes("/base/api/app/version", body);
    server_.serve_bytes(
        "/base/api/app/version.minisig",
        format_signature(sign_minisign(
            key, body, make_trusted_comment(std::time(nullptr) - 10, std::time(nullptr) + 3600, "stable"), "test")));
  }

  // Offers the client in `tree` as a signed whole-client release owning `entries` besides the
  // managed items, and makes the installed client trust its key. Returns the package.
  testing::Package offer_whole_client(const fs::path& tree, const std::vector<std::string>& entries) {
    Record v = Record::parse(slurp(tree / "version.json"));
    v["client_entries"] = entries;
    write_file(tree / "version.json", v.dump());
    testing::Package p =
        testing::make_unchecked_package(tree, tree.parent_path() / (tree.filename().string() + "-out"));
    server_.serve_bytes("/base/files/c.zip", p.zip_bytes);
    const std::string body = Record{
        {"version", v["version"]},
        {"download_url", "files/c.zip"},
        {"sha256", p.sha256},
        {"whole_client", true}}.dump();
    serve_signed(body, key_);
    Record client = Record::parse(slurp(paths_.version_file));
    client["update"] = {{"public_key", public_key_base64(key_.public_key)}};
    write_file(paths_.version_file, client.dump());
    return p;
  }

  // A client of `version` in `dir` with a launcher, a runtime and Lib, each holding `mark`.
  void write_whole_client(const fs::path& dir, const std::string& version, const std::string& launcher,
                          const std::string& mark) {
    write_client(dir, version);
    write_file(dir / "brellium_launcher", launcher);
    write_file(dir / "python313.dll", "runtime " + mark);
    write_file(dir / "DLLs" / "_ssl.pyd", "ssl " + mark);
    write_file(dir / "Lib" / "mod.py", "VERSION = '" + mark + "'\n");
  }

  MinisignKeyPair key_ = generate_key_pair();

  // The passes' context: this root, development mode, the texts recorded, the surroundings above.
  UpdateContext context() {
    return {.paths = paths_, .mode = RunMode::development, .progress = recorded_, .env = env_};
  }

  Record diagnostics() { return Record::parse(slurp(paths_.diagnostics_file)); }
  std::string log_text() { return slurp(paths_.log_file); }
  std::string installed_version() { return Record::parse(slurp(paths_.version_file))["version"].get<std::string>(); }

  TempDir tmp_;
  InstallPaths paths_ = install_paths_at(tmp_.path() / "root");
  // The passes' surroundings: a clock that stands still, pauses that take no time (each calls
  // `on_pause` when set) and, when `free` is set, that many bytes free everywhere.
  testing::TestEnv env_ = [] {
    testing::TestEnv env;
    env.clock = [] { return 0.0; };
    return env;
  }();
  FixtureServer server_;
  testing::RecordedProgress recorded_;
  std::vector<std::pair<std::string, std::string>>& progress_ = recorded_.calls;
};

TEST_F(UpdatePasses, AnUpdateRecordsBothStagesAndShowsTheTextsInOrder) {
  // The digest is accepted in upper case with surrounding white space, ideographic space included.
  std::string sha = publish("1.0.70");
  for (auto& c : sha) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  offer({{"version", "1.0.70"}, {"download_url", "files/c.zip"}, {"sha256", "\u3000 " + sha + "\u00A0"}});

  EXPECT_TRUE(check_and_update(context()));
  EXPECT_EQ(installed_version(), "1.0.70");
  Record d = diagnostics();
  EXPECT_EQ(keys_of(d), with_base({"server_version", "server_download_url", "server_sha256", "update_required",
                                   "update_stage", "updated_to"}));
  EXPECT_EQ(d["update_stage"], "updated");
  EXPECT_EQ(d["local_version"], "1.0.70");
  EXPECT_EQ(d["server_sha256"], "\u3000 " + sha + "\u00A0");  // recorded as received

  ASSERT_GE(progress_.size(), 5u);
  EXPECT_EQ(progress_.front(),
            std::make_pair(std::string("show"), std::string("检测到新版 1.0.70，正在准备自动更新。")));
  EXPECT_EQ(progress_.back().first, "close");
  std::vector<std::string> tail;
  for (std::size_t i = progress_.size() - 4; i + 1 < progress_.size(); ++i) tail.push_back(progress_[i].second);
  EXPECT_EQ(tail, (std::vector<std::string>{"下载完成，正在校验完整性。", "校验通过，正在解压更新文件。",
                                            "正在安装更新文件，完成后会自动打开软件。"}));
  std::string log = log_text();
  EXPECT_NE(log.find("] Downloading " + server_.url("/base/files/c.zip") + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("] Updated to 1.0.70\n"), std::string::npos) << log;

  // The next pass finds nothing to do and records "checked".
  EXPECT_FALSE(check_and_update(context()));
  d = diagnostics();
  EXPECT_EQ(keys_of(d),
            with_base({"server_version", "server_download_url", "server_sha256", "update_required", "update_stage"}));
  EXPECT_EQ(d["update_stage"], "checked");
  EXPECT_EQ(d["update_required"], false);
}

// Offers that fail before any window is shown and before any package request.
TEST_F(UpdatePasses, BadOffersFailBeforeAnyWindowOrDownload) {
  struct Case {
    Record response;
    const char* error;
  } cases[] = {
      {{{"version", "1.0.70"}, {"download_url", "files/c.zip"}}, "server did not provide sha256"},
      {{{"version", "1.0.70"}, {"download_url", "files/c.zip"}, {"sha256", "   "}}, "server did not provide sha256"},
      {{{"version", "1.2/../../x"}, {"download_url", "files/c.zip"}, {"sha256", "ab"}},
       "update version cannot be used as a file name: 1.2/../../x"},
      {{{"version", "1.2\\..\\x"}, {"download_url", "files/c.zip"}, {"sha256", "ab"}},
       "update version cannot be used as a file name: 1.2\\..\\x"},
      {{{"version", "C:1.2"}, {"download_url", "files/c.zip"}, {"sha256", "ab"}},
       "update version cannot be used as a file name: C:1.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    progress_.clear();
    server_.clear_requests();
    offer(c.response);
    EXPECT_FALSE(try_check_and_update(context()));
    EXPECT_TRUE(progress_.empty());
    EXPECT_TRUE(server_.requests_for("/base/files/c.zip").empty());
    Record d = diagnostics();
    EXPECT_EQ(keys_of(d), with_base({"update_stage", "last_error"}));
    EXPECT_EQ(d["update_stage"], "failed");
    EXPECT_EQ(d["last_error"], c.error);
    EXPECT_NE(log_text().find(std::string("Update skipped: ") + c.error), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(tmp_.path() / "x"));
  EXPECT_EQ(installed_version(), "1.0.68");
}

TEST_F(UpdatePasses, DigestMismatchLeavesTheInstallAndKeepsThePackage) {
  publish("1.0.70");
  offer({{"version", "1.0.70"}, {"download_url", "files/c.zip"}, {"sha256", std::string(64, 'a')}});
  EXPECT_FALSE(try_check_and_update(context()));
  EXPECT_EQ(diagnostics()["last_error"], "sha256 mismatch");
  EXPECT_EQ(installed_version(), "1.0.68");
  EXPECT_TRUE(fs::exists(paths_.download_dir / "brellium_client_1.0.70.zip"));
  EXPECT_EQ(progress_.back().first, "close");
}

// Packages refused while unpacking or validating: the failure reaches the pass like any other,
// nothing of the install root changes, and no unpacked tree, whole or half, stays behind.
TEST_F(UpdatePasses, RefusedPackagesLeaveNoUnpackedTree) {
  const std::size_t deep =
      platform::longest_path() - (deepest_install_path(paths_, "1.0.70", "x", Env::standard()) - 1) + 1;
  // Components of at most 200 characters, the whole `deep` long.
  std::string deep_name = "brellium_app";
  while (deep - deep_name.size() > 301) deep_name += "/" + std::string(200, 'd');
  deep_name += "/" + std::string(deep - deep_name.size() - 101, 'd') + "/" + std::string(100, 'f');
  Record members = Record::parse(R"json([
    {"name": "version.json", "data": "{\"version\": \"1.0.70\"}"},
    {"name": "run_app.py", "data": "print()"},
    {"name": "brellium_app/__init__.py", "data": ""}
  ])json");
  Record specs = Record::object();
  specs["big.zip"] = members;
  specs["big.zip"].push_back({{"name", "brellium_app/zeros.bin"}, {"zeros", 3 * 1024 * 1024}});
  specs["understated.zip"] = members;
  specs["understated.zip"].push_back(
      {{"name", "brellium_app/zeros.bin"}, {"zeros", 3 * 1024 * 1024}, {"declared_size", 1000}});
  specs["deep.zip"] = members;
  specs["deep.zip"].push_back({{"name", deep_name}, {"data", "deep"}});
  // Clients that would refuse every later response, or read their key as none.
  specs["bad_key.zip"] = members;
  specs["bad_key.zip"][0]["data"] = R"({"version": "1.0.70", "update": {"public_key": false}})";
  specs["repeated_key.zip"] = members;
  specs["repeated_key.zip"][0]["data"] = R"({"version": "1.0.70", "update": {"public_key": "RWQ", "public_key": ""}})";
  testing::make_zips(tmp_.path(), specs);

  struct Case {
    const char* zip;
    std::uint64_t free;   // 0: the file system's figure
    std::string failure;  // its start
  };
  const Case cases[] = {
      {"big.zip", 1024 * 1024, "update package needs "},  // room for the download, not for 3 MiB unpacked
      {"understated.zip", 0, "update package member brellium_app/zeros.bin holds more than its declared 1000 bytes"},
      {"deep.zip", 0, "update package member path too long for the backup and work directories: " + deep_name},
      {"bad_key.zip", 0,
       "update package version.json: update.public_key is invalid: neither a key nor a list of keys but false"},
      {"repeated_key.zip", 0,
       "update package version.json: update.public_key is invalid: version.json names update.public_key more than "
       "once"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zip);
    server_.serve_bytes("/base/files/c.zip", slurp(tmp_.path() / c.zip));
    offer({{"version", "1.0.70"}, {"download_url", "files/c.zip"}, {"sha256", sha256_file(tmp_.path() / c.zip)}});
    env_.free = c.free;
    progress_.clear();
    EXPECT_FALSE(try_check_and_update(context()));
    const std::string error = diagnostics()["last_error"].get<std::string>();
    EXPECT_EQ(error.substr(0, c.failure.size()), c.failure) << error;
    EXPECT_EQ(installed_version(), "1.0.68");
    EXPECT_FALSE(fs::exists(paths_.staging_dir));
    EXPECT_TRUE(!fs::exists(paths_.backup_dir) || fs::is_empty(paths_.backup_dir));
    EXPECT_TRUE(fs::exists(paths_.download_dir / "brellium_client_1.0.70.zip"));
    for (const auto& call : progress_) EXPECT_NE(call.second, "正在安装更新文件，完成后会自动打开软件。");
    EXPECT_EQ(progress_.back().first, "close");
  }
}

// A `size` that is not a whole number of bytes is the server's own display value: ignored with one
// log line, the update goes on. A whole number bounds the download.
TEST_F(UpdatePasses, OnlyAWholeNumberSizeBoundsTheDownload) {
  const std::string sha = publish("1.0.70");
  const auto package_size =
      static_cast<std::int64_t>(slurp(tmp_.path() / "out-1.0.70" / "files" / "brellium_client_1.0.70.zip").size());
  struct Case {
    Record size;
    const char* logged;  // nullptr: nothing logged
    bool installs;
  } cases[] = {
      {"5 MB", "Version response size ignored: 5 MB is not a whole number of bytes", true},
      {1.2, "Version response size ignored: 1.2 is not a whole number of bytes", true},
      {-1, "Version response size ignored: -1 is not a whole number of bytes", true},
      {true, "Version response size ignored: true is not a whole number of bytes", true},
      {"12345678901234567890", "Version response size ignored: 12345678901234567890 is not a whole number of bytes",
       true},
      {std::to_string(package_size), nullptr, true},
      {package_size, nullptr, true},
      {package_size - 1, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size.dump());
    write_client(tmp_.path() / "root", "1.0.68");
    fs::remove_all(paths_.download_dir);
    fs::remove(paths_.log_file);
    offer({{"version", "1.0.70"}, {"download_url", "files/c.zip"}, {"sha256", sha}, {"size", c.size}});
    EXPECT_EQ(try_check_and_update(context()), c.installs) << log_text();
    const std::string log = log_text();
    if (c.logged != nullptr) {
      EXPECT_NE(log.find(std::string("] ") + c.logged + "\n"), std::string::npos) << log;
      EXPECT_EQ(log.find("size ignored"), log.rfind("size ignored")) << "logged once";
    } else {
      EXPECT_EQ(log.find("size ignored"), std::string::npos) << log;
    }
  }
}

// The staged rollout in a pass: a signed share defers a client outside it (logged), a client below
// the minimum or one the start gate would refuse takes the update anyway, an unsigned share is
// ignored, a malformed signed one fails the check.
TEST_F(UpdatePasses, AStagedRolloutDefersOnlyClientsThatMayWait) {
  const MinisignKeyPair key = generate_key_pair();
  const std::string sha = publish("1.0.70");
  const std::string id = "0123456789abcdef0123456789abcdef";
  const double place = rollout_place(id, "1.0.70");
  const int below = static_cast<int>(place);  // place >= below: deferred
  struct Case {
    const char* what;
    Record rollout;
    bool is_signed;
    Record client_extra;  // members added to the installed version.json
    const char* minimum;
    bool installs;
    std::string logged;
  } cases[] = {
      {"outside the share", below, true, Record::object(), "", false, deferred_update_text("1.0.70", below, place)},
      {"halted", 0, true, Record::object(), "", false,
       "Update to 1.0.70 deferred: the release is halted (0 % of clients)"},
      {"inside the share", below + 1, true, Record::object(), "", true, ""},
      {"everyone", 100, true, Record::object(), "", true, ""},
      {"below the minimum", 0, true, Record::object(), "1.0.69", true,
       "Update to 1.0.70 taken ahead of the staged rollout (0 %): this client is below the minimum supported version"},
      {"the gate would refuse",
       0,
       true,
       {{"ui_engine", "tk"}},
       "",
       true,
       "Update to 1.0.70 taken ahead of the staged rollout (0 %): the start gate would refuse this client"},
      {"unsigned", 0, false, Record::object(), "", true,
       "Version response rollout_percent ignored: 0 in an unsigned response"},
      {"not a whole number", "50%", true, Record::object(), "", false,
       "Update skipped: version response rollout_percent is not a whole number from 0 to 100: 50%"},
      {"above 100", 101, true, Record::object(), "", false,
       "Update skipped: version response rollout_percent is not a whole number from 0 to 100: 101"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_client(tmp_.path() / "root", "1.0.68");
    Record client = Record::parse(slurp(paths_.version_file));
    if (c.is_signed) client["update"] = {{"public_key", public_key_base64(key.public_key)}};
    for (auto& [name, value] : c.client_extra.items()) client[name] = value;
    write_file(paths_.version_file, client.dump());
    write_file(paths_.state_dir / ROLLOUT_ID_FILE, id + "\n");
    fs::remove(paths_.state_dir / "accepted_signature_time");
    fs::remove(paths_.log_file);
    Record response = {
        {"version", "1.0.70"}, {"download_url", "files/c.zip"}, {"sha256", sha}, {"rollout_percent", c.rollout}};
    if (*c.minimum != '\0') response["minimum_supported_version"] = c.minimum;
    const std::string body = response.dump();
    serve_signed(body, key);
    EXPECT_EQ(try_check_and_update(context()), c.installs);
    EXPECT_EQ(installed_version(), c.installs ? "1.0.70" : "1.0.68");
    const std::string log = log_text();
    if (!c.logged.empty()) EXPECT_NE(log.find("] " + c.logged + "\n"), std::string::npos) << log;
    if (c.installs) EXPECT_EQ(log.find("deferred"), std::string::npos) << log;
    if (!c.installs && c.logged.find("deferred") != std::string::npos) {
      EXPECT_EQ(diagnostics()["update_stage"], "checked");
      EXPECT_EQ(diagnostics()["update_required"], false);
    }
  }
}

// A whole-client release is installed only after its staged launcher passed its self-check, and
// then replaces the entries it owns and nothing else; the request counts only signed, and waits
// for the next start where the runtime is loaded. A failing launcher refuses the whole update.
TEST_F(UpdatePasses, AWholeClientReleaseIsInstalledOnlyAfterItsLauncherPassesItsSelfCheck) {
  const MinisignKeyPair key = generate_key_pair();
  const std::string real = slurp(fs::path(BRELLIUM_BIN_DIR) / "brellium_launcher");
  const std::string failing = "#!/bin/sh\necho 'brellium_launcher self-check failed: no runtime'\nexit 4\n";
  struct Case {
    const char* what;
    bool is_signed;
    const std::string& launcher;
    bool runtime_loaded;
    bool installs;
    bool whole;  // the launcher and Lib replaced too
    std::string logged;
  } cases[] = {
      {"signed", true, real, false, true, true, "Self-check of the new launcher passed: brellium_launcher self-check"},
      {"failing self-check", true, failing, false, false, false,
       "Update skipped: self-check of the new launcher failed (status 4): brellium_launcher self-check failed: no "
       "runtime"},
      {"runtime loaded", true, real, true, false, false,
       "Whole-client update to 1.0.71 waits for the next start: the runtime is loaded"},
      {"unsigned", false, failing, false, true, false,
       "Version response whole_client ignored: true in an unsigned response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(paths_.root);
    write_client(paths_.root, "1.0.68");
    write_file(paths_.root / "brellium_launcher", "old launcher");
    write_file(paths_.root / "Lib" / "mod.py", "VERSION = 1\n");
    write_file(paths_.root / "notes.txt", "the user's");
    const fs::path tree = tmp_.path() / (std::string("whole-") + c.what);
    write_client(tree, "1.0.71");
    Record v = Record::parse(slurp(tree / "version.json"));
    v["client_entries"] = {"brellium_launcher", "Lib", "run_app.py"};
    write_file(tree / "version.json", v.dump());
    write_file(tree / "brellium_launcher", c.launcher);
    write_file(tree / "Lib" / "mod.py", "VERSION = 2\n");
    write_file(tree / "unnamed.txt", "not owned");
    // The publisher packs no launcher into a release that is not whole-client: zipped as it is.
    testing::Package p = testing::make_unchecked_package(tree, tmp_.path() / (std::string("whole-out-") + c.what));
    server_.serve_bytes("/base/files/c.zip", p.zip_bytes);
    Record client = Record::parse(slurp(paths_.version_file));
    if (c.is_signed) client["update"] = {{"public_key", public_key_base64(key.public_key)}};
    write_file(paths_.version_file, client.dump());
    const std::string body = Record{
        {"version", "1.0.71"},
        {"download_url", "files/c.zip"},
        {"sha256", p.sha256},
        {"whole_client", true}}.dump();
    serve_signed(body, key);
    UpdateContext passes_context = context();
    passes_context.runtime_loaded = c.runtime_loaded;
    EXPECT_EQ(try_check_and_update(passes_context), c.installs);
    EXPECT_EQ(installed_version(), c.installs ? "1.0.71" : "1.0.68");
    EXPECT_NE(log_text().find("] " + c.logged), std::string::npos) << log_text();
    EXPECT_EQ(slurp(paths_.root / "brellium_launcher"), c.whole ? real : "old launcher");
    // The previous launcher stays beside the new one, to start by hand if the new one cannot.
    EXPECT_EQ(fs::exists(paths_.root / "brellium_launcher.previous"), c.whole);
    if (c.whole) EXPECT_EQ(slurp(paths_.root / "brellium_launcher.previous"), "old launcher");
    // The new launcher's first start is awaited.
    EXPECT_EQ(pending_new_launcher(context()), c.whole ? std::optional<std::string>("1.0.71") : std::nullopt);
    if (c.whole) {
      // A runtime file the file system lost is repaired from the kept package, whole.
      fs::remove(paths_.root / "Lib" / "mod.py");
      EXPECT_TRUE(repair_interrupted_installation(context(), true));
      EXPECT_EQ(slurp(paths_.root / "Lib" / "mod.py"), "VERSION = 2\n") << log_text();
      EXPECT_EQ(slurp(paths_.root / "brellium_launcher"), real);
    }
    if (c.whole) {
      EXPECT_NE(fs::status(paths_.root / "brellium_launcher").permissions() & fs::perms::owner_exec, fs::perms::none);
    }
    EXPECT_EQ(slurp(paths_.root / "Lib" / "mod.py"), c.whole ? "VERSION = 2\n" : "VERSION = 1\n");
    EXPECT_EQ(slurp(paths_.root / "notes.txt"), "the user's");
    EXPECT_FALSE(fs::exists(paths_.root / "unnamed.txt"));
    EXPECT_FALSE(fs::exists(paths_.staging_dir));
  }
}

// The free space a whole-client update needs counts the backup of the runtime it replaces, before
// anything is unpacked.
TEST_F(UpdatePasses, AWholeClientUpdateNeedsRoomForTheBackupOfItsRuntime) {
  const std::string real = slurp(fs::path(BRELLIUM_BIN_DIR) / "brellium_launcher");
  write_whole_client(tmp_.path() / "tree", "1.0.71", real, "2");
  const testing::Package p =
      offer_whole_client(tmp_.path() / "tree", {"brellium_launcher", "python313.dll", "DLLs", "Lib"});
  const fs::path zip = tmp_.path() / "whole.zip";
  write_file(zip, p.zip_bytes);
  for (const bool room : {false, true}) {
    SCOPED_TRACE(room ? "room for the whole client's backup" : "room for the managed items' backup only");
    fs::remove_all(paths_.root);
    write_whole_client(paths_.root, "1.0.68", "old launcher", "1");
    write_file(paths_.root / "Lib" / "big.py", std::string(1024 * 1024, 'b'));
    offer_whole_client(tmp_.path() / "tree", {"brellium_launcher", "python313.dll", "DLLs", "Lib"});
    const SpaceNeed need = space_needed(zip, context(), true);
    ASSERT_GT(need.total(), space_needed(zip, context(), false).total() + 1024 * 1024);
    const std::uint64_t free = room ? need.total() : space_needed(zip, context(), false).total();
    env_.free_space_of = [free](const fs::path&) { return free; };
    EXPECT_EQ(try_check_and_update(context()), room);
    EXPECT_EQ(installed_version(), room ? "1.0.71" : "1.0.68");
    if (!room) {
      EXPECT_NE(log_text().find("] Update skipped: update package needs " + std::to_string(need.total()) +
                                " bytes of free space ("),
                std::string::npos)
          << log_text();
      EXPECT_FALSE(fs::exists(paths_.staging_dir));
    }
  }
}

// A whole-client update the post-run pass finds waits for the next preflight, its package fetched
// and checked at once, so that preflight installs it without downloading; a package that is no
// longer the offered one there is fetched again.
TEST_F(UpdatePasses, AWholeClientUpdateFoundAfterTheRunIsFetchedForTheNextStart) {
  const std::string real = slurp(fs::path(BRELLIUM_BIN_DIR) / "brellium_launcher");
  const fs::path package = paths_.download_dir / "brellium_client_1.0.71.zip";
  for (const bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "the kept package damaged" : "the kept package whole");
    fs::remove_all(paths_.root);
    write_whole_client(paths_.root, "1.0.68", "old launcher", "1");
    write_whole_client(tmp_.path() / "tree", "1.0.71", real, "2");
    const testing::Package p =
        offer_whole_client(tmp_.path() / "tree", {"brellium_launcher", "python313.dll", "DLLs", "Lib"});
    UpdateContext after_run = context();
    after_run.runtime_loaded = true;
    EXPECT_FALSE(try_check_and_update(after_run));
    EXPECT_EQ(installed_version(), "1.0.68");
    EXPECT_EQ(slurp(paths_.root / "Lib" / "mod.py"), "VERSION = '1'\n");
    EXPECT_NE(log_text().find("] Whole-client update to 1.0.71 waits for the next start: the runtime is loaded\n"),
              std::string::npos);
    EXPECT_NE(log_text().find("] Package of 1.0.71 downloaded for the next start\n"), std::string::npos) << log_text();
    ASSERT_EQ(slurp(package), p.zip_bytes);

    if (damaged) write_file(package, p.zip_bytes.substr(0, p.zip_bytes.size() / 2));
    if (!damaged) server_.serve_bytes("/base/files/c.zip", "withdrawn");
    server_.clear_requests();
    EXPECT_TRUE(preflight_update_before_run(context()));
    EXPECT_EQ(installed_version(), "1.0.71") << log_text();
    EXPECT_EQ(slurp(paths_.root / "Lib" / "mod.py"), "VERSION = '2'\n");
    EXPECT_EQ(server_.requests_for("/base/files/c.zip").empty(), !damaged);
    EXPECT_EQ(
        log_text().find("] Package of 1.0.71 already downloaded: " + package.string() + "\n") != std::string::npos,
        !damaged)
        << log_text();
  }
}

// A whole-client update that finds an installation a stopped launcher left half done, the root's
// launcher moved aside, completes it before the previous launcher is kept: the way back is the
// launcher of the client the root then holds, not none.
TEST_F(UpdatePasses, AWholeClientUpdateKeepsThePreviousLauncherOnceTheRootIsRepaired) {
  const std::string real = slurp(fs::path(BRELLIUM_BIN_DIR) / "brellium_launcher");
  fs::remove_all(paths_.root);
  write_whole_client(paths_.root, "1.0.68", "old launcher", "1");
  write_whole_client(tmp_.path() / "half", "1.0.70", "launcher of 1.0.70", "h");
  // Stopped before the new launcher moves into the root: everything after it fails too, its undo
  // included, so the journal stays as a kill leaves it.
  testing::TestEnv stopped;
  bool stop = false;
  stopped.hook = [&](FileOperation operation, const fs::path&, const fs::path& target) {
    stop = stop || (operation == FileOperation::rename && target == paths_.root / "brellium_launcher");
    if (stop) throw IoError("stopped");
  };
  std::vector<std::string> items(MANAGED_ITEMS.begin(), MANAGED_ITEMS.end());
  items.insert(items.end(), {"brellium_launcher", "python313.dll", "DLLs", "Lib"});
  EXPECT_THROW(
      install_package(tmp_.path() / "half", "1.0.70",
                      {.paths = paths_, .mode = RunMode::development, .progress = no_progress(), .env = stopped}, "",
                      items),
      IoError);
  ASSERT_FALSE(fs::exists(paths_.root / "brellium_launcher"));

  write_whole_client(tmp_.path() / "tree", "1.0.71", real, "2");
  offer_whole_client(tmp_.path() / "tree", {"brellium_launcher", "python313.dll", "DLLs", "Lib"});
  ASSERT_TRUE(check_and_update(context())) << log_text();
  EXPECT_NE(log_text().find("] Completed the interrupted installation of 1.0.70\n"), std::string::npos) << log_text();
  EXPECT_EQ(slurp(paths_.root / "brellium_launcher.previous"), "launcher of 1.0.70");
  EXPECT_TRUE(slurp(paths_.root / "brellium_launcher") == real);
}

// A whole client the file system lost, whose package is gone, comes back from the backup of the
// client before it whole: its launcher, runtime and Lib with the managed items, and the record of
// the restored client names them, so the next start checks them too.
TEST_F(UpdatePasses, ALostWholeClientComesBackWholeFromItsBackup) {
  const std::string real = slurp(fs::path(BRELLIUM_BIN_DIR) / "brellium_launcher");
  fs::remove_all(paths_.root);
  write_whole_client(paths_.root, "1.0.68", "old launcher", "1");
  write_whole_client(tmp_.path() / "tree", "1.0.71", real, "2");
  offer_whole_client(tmp_.path() / "tree", {"brellium_launcher", "python313.dll", "DLLs", "Lib"});
  ASSERT_TRUE(check_and_update(context()));
  ASSERT_EQ(slurp(paths_.root / "Lib" / "mod.py"), "VERSION = '2'\n");

  // A power cut empties a runtime file; the package of 1.0.71 is gone.
  write_file(paths_.root / "DLLs" / "_ssl.pyd", "");
  fs::remove(paths_.download_dir / "brellium_client_1.0.71.zip");
  EXPECT_TRUE(repair_interrupted_installation(context()));
  EXPECT_NE(log_text().find("] Repaired the damaged client from its backup: 1.0.68 (package of 1.0.71 not kept)\n"),
            std::string::npos)
      << log_text();
  EXPECT_EQ(installed_version(), "1.0.68");
  EXPECT_TRUE(slurp(paths_.root / "brellium_launcher") == "old launcher");
  EXPECT_EQ(slurp(paths_.root / "python313.dll"), "runtime 1");
  EXPECT_EQ(slurp(paths_.root / "DLLs" / "_ssl.pyd"), "ssl 1");
  EXPECT_EQ(slurp(paths_.root / "Lib" / "mod.py"), "VERSION = '1'\n");

  const std::optional<InstallRecord> record = read_install_record(paths_);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->version, "1.0.68");
  for (const char* file : {"brellium_launcher", "python313.dll", "DLLs/_ssl.pyd", "Lib/mod.py"}) {
    EXPECT_NE(std::find_if(record->files.begin(), record->files.end(), [&](const auto& f) { return f.first == file; }),
              record->files.end())
        << file;
  }
  fs::remove(paths_.root / "Lib" / "mod.py");
  EXPECT_EQ(first_lost_file(paths_, *record), "Lib/mod.py: missing");

  // Lost again, it goes back to the same backup, not to the one its restoration made of the
  // damaged 1.0.71.
  EXPECT_TRUE(repair_interrupted_installation(context()));
  EXPECT_NE(log_text().find("] Installed client damaged: Lib/mod.py: missing\n"), std::string::npos) << log_text();
  EXPECT_NE(log_text().find("] Repaired the damaged client from its backup: 1.0.68 (install record names no package "
                            "digest)\n"),
            std::string::npos)
      << log_text();
  EXPECT_EQ(installed_version(), "1.0.68");
  EXPECT_TRUE(slurp(paths_.root / "brellium_launcher") == "old launcher");
  EXPECT_EQ(slurp(paths_.root / "DLLs" / "_ssl.pyd"), "ssl 1");
  EXPECT_EQ(slurp(paths_.root / "Lib" / "mod.py"), "VERSION = '1'\n");
  EXPECT_EQ(read_install_record(paths_)->restored_from, record->restored_from);
}

TEST_F(UpdatePasses, EmptyOfferedVersionStillUpdatesUnderTheMinimumRule) {
  const std::string sha = publish("1.0.69");
  offer({{"version", ""}, {"minimum_supported_version", "1.0.69"}, {"download_url", "files/c.zip"}, {"sha256", sha}});
  EXPECT_TRUE(check_and_update(context()));
  EXPECT_TRUE(fs::exists(paths_.download_dir / "brellium_client_.zip"));
  EXPECT_EQ(installed_version(), "1.0.69");  // the package's own version is not compared
  EXPECT_EQ(diagnostics()["updated_to"], "");
}

TEST_F(UpdatePasses, PreflightRecordsAndTheGateDecides) {
  // No server_url: every pass fails with "auth.server_url is empty"; an html 1.0.68 client starts.
  write_file(paths_.version_file, R"({"version": "1.0.68", "ui_engine": "HTML"})");
  EXPECT_TRUE(preflight_update_before_run(context()));
  Record d = diagnostics();
  EXPECT_EQ(d["update_stage"], "preflight_failed");
  EXPECT_EQ(d["last_error"], "auth.server_url is empty");
  EXPECT_NE(log_text().find("Preflight update failed: auth.server_url is empty"), std::string::npos);

  // update.enabled false still asks the server; nothing is installed.
  Record v = {
      {"version", "1.0.60"}, {"auth", {{"server_url", server_.url("/base")}}}, {"update", {{"enabled", false}}}};
  write_file(paths_.version_file, v.dump());
  offer({{"version", "1.0.70"}, {"download_url", "files/c.zip"}, {"sha256", "ab"}});
  server_.clear_requests();
  EXPECT_TRUE(preflight_update_before_run(context()));
  EXPECT_EQ(server_.requests_for("/base/api/app/version").size(), 1u);
  d = diagnostics();
  EXPECT_EQ(keys_of(d),
            with_base({"server_version", "server_download_url", "server_sha256", "update_required", "update_stage"}));
  EXPECT_EQ(d["update_stage"], "preflight_checked");
  EXPECT_EQ(d["update_required"], false);
}

// A pass that finds an update due while another launcher holds the root's update lock waits for
// it, then decides again on the version that launcher installed: nothing is downloaded twice.
TEST_F(UpdatePasses, APassWaitingForAnotherLaunchersUpdateDecidesAgain) {
  const std::string sha = publish("1.0.70");
  offer({{"version", "1.0.70"}, {"download_url", "files/c.zip"}, {"sha256", sha}});
  fs::create_directories(paths_.state_dir);
  std::optional<platform::FileLock> other = platform::try_lock_file(paths_.state_dir / "update.lock");
  ASSERT_TRUE(other.has_value());

  // The other launcher finishes its installation while this pass waits, then lets go.
  int pauses = 0;
  env_.on_pause = [&](std::chrono::milliseconds) {
    if (++pauses == 2) {
      write_client(tmp_.path() / "root", "1.0.70");
      other.reset();
    }
  };
  EXPECT_FALSE(check_and_update(context()));
  EXPECT_EQ(pauses, 2);
  EXPECT_TRUE(server_.requests_for("/base/files/c.zip").empty());
  // The window says why the start waits, and closes.
  EXPECT_EQ(progress_,
            (std::vector<std::pair<std::string, std::string>>{{"show", UPDATE_LOCK_WAIT_TEXT}, {"close", ""}}));
  EXPECT_NE(log_text().find("Waiting for another launcher to finish updating this client"), std::string::npos);
  EXPECT_NE(log_text().find("Another launcher has updated this client meanwhile: 1.0.70"), std::string::npos)
      << log_text();
  Record d = diagnostics();
  EXPECT_EQ(d["update_stage"], "checked");
  EXPECT_EQ(d["update_required"], false);
  EXPECT_EQ(d["local_version"], "1.0.70");
}

// A journal in the state directory means an installation is under way or was interrupted: the
// start waits for the launcher holding the lock, and refuses to start the application while one
// that stopped working holds it; once the lock is free, the installation is completed.
TEST_F(UpdatePasses, AnInterruptedInstallationIsFinishedOrTheStartRefused) {
  write_client(tmp_.path() / "new", "1.0.70");
  const fs::path work = paths_.state_dir / "replacing" / "5_1.0.70";
  fs::create_directories(work / "new");
  fs::rename(tmp_.path() / "new" / "run_app.py", work / "new" / "run_app.py");
  fs::rename(tmp_.path() / "new" / "version.json", work / "new" / "version.json");
  // Killed after moving the previous run_app.py aside.
  fs::create_directories(work / "old");
  fs::rename(paths_.root / "run_app.py", work / "old" / "run_app.py");
  write_file(paths_.state_dir / "install_journal.json",
             R"({"version": "1.0.70", "work": "5_1.0.70", "backup": "5_1.0.70", "items": ["run_app.py", "version.json"],
                 "phase": "install"})");
  std::optional<platform::FileLock> other = platform::try_lock_file(paths_.state_dir / "update.lock");
  ASSERT_TRUE(other.has_value());
  fs::last_write_time(paths_.state_dir / "update.lock", fs::file_time_type::clock::now() - std::chrono::minutes(5));

  EXPECT_FALSE(repair_interrupted_installation(context()));
  EXPECT_EQ(diagnostics()["update_stage"], "install_repair_failed");
  EXPECT_EQ(diagnostics()["last_error"], "the launcher updating this client has stopped responding");
  EXPECT_NE(log_text().find("澈岚计算软件启动失败: 上次更新没有完成"), std::string::npos) << log_text();
  EXPECT_FALSE(fs::exists(paths_.root / "run_app.py"));

  other.reset();
  // What the interrupted update unpacked goes with the repair, as after an installation.
  write_file(paths_.staging_dir / "client" / "run_app.py", "unpacked");
  EXPECT_TRUE(repair_interrupted_installation(context()));
  EXPECT_FALSE(fs::exists(paths_.staging_dir));
  EXPECT_EQ(installed_version(), "1.0.70");
  EXPECT_EQ(slurp(paths_.root / "run_app.py"), "print('1.0.70')\n");
  EXPECT_FALSE(fs::exists(paths_.state_dir / "install_journal.json"));
  EXPECT_FALSE(fs::exists(work));
  EXPECT_NE(log_text().find("Completed the interrupted installation of 1.0.70"), std::string::npos) << log_text();
  // Nothing to do: no lock taken, nothing logged.
  const std::string before = log_text();
  EXPECT_TRUE(repair_interrupted_installation(context()));
  EXPECT_EQ(log_text(), before);
}

// A whole-client installation killed between moving the old launcher aside and moving the new one
// in: completed by a repair, the start-up one or the one the next update makes before its own
// installation, its new launcher's first start is awaited as after an uninterrupted one; undone,
// nothing is awaited.
TEST_F(UpdatePasses, AnInterruptedWholeClientInstallationAwaitsItsLauncherOnlyWhenCompleted) {
  const std::string sha = publish("1.0.72");
  offer({{"version", "1.0.72"}, {"download_url", "files/c.zip"}, {"sha256", sha}});
  for (const bool by_update : {false, true}) {
    for (const char* phase : {"install", "rollback"}) {
      SCOPED_TRACE(std::string(phase) + (by_update ? ", repaired by the next update" : ", repaired at the start"));
      fs::remove_all(paths_.root);
      write_client(paths_.root, "1.0.68");
      write_file(paths_.root / "brellium_launcher", "old launcher");
      write_client(tmp_.path() / "new", "1.0.70");
      const fs::path work = paths_.state_dir / "replacing" / "5_1.0.70";
      write_file(work / "new" / "brellium_launcher", "new launcher");
      fs::rename(tmp_.path() / "new" / "version.json", work / "new" / "version.json");
      fs::create_directories(work / "old");
      fs::rename(paths_.root / "brellium_launcher", work / "old" / "brellium_launcher");
      write_file(paths_.state_dir / "install_journal.json",
                 std::string(R"({"version": "1.0.70", "work": "5_1.0.70", "backup": "5_1.0.70",
                   "items": ["brellium_launcher", "version.json"], "previous": ["brellium_launcher", "version.json"],
                   "phase": ")") +
                     phase + "\"}");
      if (by_update) {
        EXPECT_TRUE(check_and_update(context())) << log_text();
        EXPECT_EQ(installed_version(), "1.0.72");
      } else {
        EXPECT_TRUE(repair_interrupted_installation(context()));
      }
      const bool completed = std::string(phase) == "install";
      EXPECT_EQ(slurp(paths_.root / "brellium_launcher"), completed ? "new launcher" : "old launcher");
      EXPECT_EQ(pending_new_launcher(context()), completed ? std::optional<std::string>("1.0.70") : std::nullopt);
      EXPECT_EQ(fs::exists(paths_.whole_client_file), completed);
    }
  }
}

// What a finished installation could not remove (on Windows what it renamed aside while it was
// loaded) goes at a later start, unless another launcher holds the update lock then.
TEST_F(UpdatePasses, LeftoversOfAFinishedInstallationGoAtALaterStart) {
  const fs::path work = paths_.state_dir / "replacing" / "9_1.0.70";
  write_file(work / "old" / "python313.dll", "the runtime that was loaded");
  write_file(work / "old" / "run_app.py", "print('1.0.67')\n");
  {
    std::optional<platform::FileLock> other = platform::try_lock_file(paths_.state_dir / "update.lock");
    ASSERT_TRUE(other.has_value());
    EXPECT_TRUE(repair_interrupted_installation(context()));
    EXPECT_TRUE(fs::exists(work / "old" / "python313.dll"));
  }
  // Only the first repair of a start looks.
  EXPECT_TRUE(repair_interrupted_installation(context(), false));
  EXPECT_TRUE(fs::exists(work));
  EXPECT_TRUE(repair_interrupted_installation(context()));
  EXPECT_FALSE(fs::exists(paths_.state_dir / "replacing"));
  EXPECT_EQ(slurp(paths_.root / "run_app.py"), "print('1.0.68')\n");
  EXPECT_EQ(log_text(), "");
}

// A launcher holding the lock whose lock file went unrefreshed for minutes (stopped, or hung in a
// slow rename): the next start waits for it while its swap still moves, and otherwise starts the
// client whose items are all in place, refusing only a root the swap left mixed. Once a holder
// stopped mid-swap cost every start the app for that start, and one whose swap kept moving was
// given up on all the same. The waits run on the passes' clock, which stands still.
TEST_F(UpdatePasses, AStalledHolderCostsTheStartOnlyWhenItsSwapLeftTheClientMixed) {
  struct Case {
    const char* name;
    int moved_before;     // swap steps the holder made before it stalled
    bool keeps_moving;    // one more step at every pause, then it finishes
    bool starts;          // repair_interrupted_installation's answer
    const char* version;  // installed afterwards
    const char* logged;
  };
  const Case cases[] = {
      {"stalled before its first move", 0, false, true, "1.0.68",
       "Starting the previous client: its items are all in place"},
      {"stalled with run_app.py aside", 1, false, false, "-", "澈岚计算软件启动失败: 上次更新没有完成"},
      {"slow but moving", 0, true, true, "1.0.70", "Completed the interrupted installation of 1.0.70"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(paths_.root);
    write_client(paths_.root, "1.0.68");
    write_client(tmp_.path() / "new", "1.0.70");
    const fs::path work = paths_.state_dir / "replacing" / "5_1.0.70";
    fs::create_directories(work / "new");
    fs::create_directories(work / "old");
    for (const char* item : {"run_app.py", "version.json"}) fs::copy(tmp_.path() / "new" / item, work / "new" / item);
    write_file(paths_.state_dir / "install_journal.json",
               R"({"version": "1.0.70", "work": "5_1.0.70", "backup": "5_1.0.70", "items": ["run_app.py",)"
               R"( "version.json"], "previous": ["run_app.py", "version.json"], "phase": "install"})");
    // The holder's swap, one rename a step.
    const std::vector<std::pair<fs::path, fs::path>> steps = {
        {paths_.root / "run_app.py", work / "old" / "run_app.py"},
        {work / "new" / "run_app.py", paths_.root / "run_app.py"},
    };
    std::size_t done = 0;
    for (; done < static_cast<std::size_t>(c.moved_before); ++done) fs::rename(steps[done].first, steps[done].second);
    std::optional<platform::FileLock> other = platform::try_lock_file(paths_.state_dir / "update.lock");
    ASSERT_TRUE(other.has_value());
    fs::last_write_time(paths_.state_dir / "update.lock", fs::file_time_type::clock::now() - std::chrono::minutes(5));
    env_.on_pause = [&](std::chrono::milliseconds) {
      if (!c.keeps_moving) return;
      if (done < steps.size()) {
        fs::rename(steps[done].first, steps[done].second);
        ++done;
      } else {
        other.reset();  // finished its steps; the waiter completes the rest
      }
    };
    EXPECT_EQ(repair_interrupted_installation(context()), c.starts) << log_text();
    env_.on_pause = nullptr;
    if (std::string(c.version) != "-") EXPECT_EQ(installed_version(), c.version);
    EXPECT_NE(log_text().find(c.logged), std::string::npos) << log_text();
    if (!c.keeps_moving) EXPECT_EQ(diagnostics()["update_stage"], "install_repair_failed");
    other.reset();
  }
}

// A version.json that cannot be moved (immutable; on Windows read-only or locked) fails every
// update at its last step; the old client is whole, so every start still runs it (here 1.0.68 with
// the HTML interface, which the gate lets start). Once the undo failed on it too, and every later
// start ended with "上次更新没有完成…".
TEST_F(UpdatePasses, AVersionFileThatCannotBeMovedNeverCostsTheOldClientItsStart) {
  const fs::path version_file = paths_.version_file;
  const testing::ImmutableFile immutable(version_file);
  if (!immutable.made()) GTEST_SKIP() << testing::ImmutableFile::kUnavailable;
  const std::string sha = publish("1.0.70");
  offer({{"version", "1.0.70"}, {"download_url", "files/c.zip"}, {"sha256", sha}});
  for (int start = 1; start <= 3; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    EXPECT_TRUE(repair_interrupted_installation(context()));
    EXPECT_TRUE(preflight_update_before_run(context()));
    EXPECT_TRUE(repair_interrupted_installation(context()));  // just before the application
    EXPECT_EQ(installed_version(), "1.0.68");
    EXPECT_EQ(slurp(paths_.root / "run_app.py"), "print('1.0.68')\n");
    EXPECT_EQ(diagnostics()["update_stage"], "preflight_failed");
  }
  EXPECT_EQ(log_text().find("上次更新没有完成"), std::string::npos) << log_text();
  EXPECT_FALSE(fs::exists(paths_.state_dir / "install_journal.json"));
}

// A client the file system lost after a power cut, without a journal: the record of the last
// installation tells, and the start installs it again from its kept package without the server,
// else the client as it was before from the backup, or refuses with the notice when neither is
// there.
TEST_F(UpdatePasses, AClientTheFileSystemLostIsReinstalledFromItsPackageOrItsBackupOrTheStartRefused) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& package)> damage_package;
    bool remove_backup;
    const char* repaired_to;  // nullptr: refused
    const char* logged;
  };
  const Case cases[] = {
      {"package kept", [](const fs::path&) {}, false, "1.0.70",
       "] Repaired the damaged client from its package: 1.0.70\n"},
      {"package gone: the backup holds the client before", [](const fs::path& p) { fs::remove(p); }, false, "1.0.68",
       "] Repaired the damaged client from its backup: 1.0.68 (package of 1.0.70 not kept)\n"},
      {"package and backup gone", [](const fs::path& p) { fs::remove(p); }, true, nullptr,
       "] Damaged client not repaired: package of 1.0.70 not kept; no backup of the client before 1.0.70\n"},
      {"package emptied too, backup gone", [](const fs::path& p) { write_file(p, ""); }, true, nullptr,
       "] Damaged client not repaired: sha256 mismatch; no backup of the client before 1.0.70\n"},
  };
  offer({{"version", "1.0.70"}, {"download_url", "files/c.zip"}, {"sha256", publish("1.0.70")}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(paths_.root);
    write_client(paths_.root, "1.0.68");
    ASSERT_TRUE(check_and_update(context()));
    const Record record = Record::parse(slurp(paths_.state_dir / "install_record.json"));
    EXPECT_EQ(record["version"], "1.0.70");
    EXPECT_EQ(record["files"], Record::parse(R"([["brellium_app/__init__.py", 0], ["run_app.py", 16],
                                                  ["version.json", )" +
                                             std::to_string(fs::file_size(paths_.version_file)) + "]]"));
    const std::string before = log_text();
    EXPECT_TRUE(repair_interrupted_installation(context()));  // whole: nothing to do
    EXPECT_EQ(log_text(), before);

    // What a power cut seconds after the update leaves: the file's name, no data.
    write_file(paths_.root / "run_app.py", "");
    c.damage_package(paths_.download_dir / "brellium_client_1.0.70.zip");
    if (c.remove_backup) fs::remove_all(paths_.backup_dir);
    EXPECT_EQ(repair_interrupted_installation(context()), c.repaired_to != nullptr);
    const std::string log = log_text();
    EXPECT_NE(log.find("] Installed client damaged: run_app.py: 0 bytes instead of 16\n"), std::string::npos) << log;
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    if (c.repaired_to) {
      EXPECT_EQ(slurp(paths_.root / "run_app.py"), "print('" + std::string(c.repaired_to) + "')\n");
      EXPECT_EQ(installed_version(), c.repaired_to);
      EXPECT_TRUE(repair_interrupted_installation(context()));
    } else {
      EXPECT_EQ(diagnostics()["update_stage"], "install_repair_failed");
      EXPECT_NE(log.find("澈岚计算软件启动失败: 本机安装不完整"), std::string::npos) << log;
    }
  }
}

// An administrator who links the state directory, the backups or the log to another place (another
// disk, a central log) keeps that redirection: a whole update pass writes through the links, the
// links stay, and what was there before stays with the new entries beside it.
TEST_F(UpdatePasses, LinksAtStatePathsAreUsed) {
  struct Case {
    const char* path;  // below the install root
    bool to_directory;
    const char* added;  // the end of a name the pass adds below the link's target ("": none)
  };
  const std::vector<Case> cases = {
      {".launcher", true, "launcher.log"},
      {".launcher/backups", true, "_1.0.70"},  // this pass's backup beside the earlier content
      {".launcher/launcher.log", false, ""},
      {".launcher/downloads", true, ""},
  };
  const std::string sha = publish("1.0.70");
  offer({{"version", "1.0.70"}, {"download_url", "files/c.zip"}, {"sha256", sha}});
  const fs::path target = tmp_.path() / "elsewhere" / "target";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    fs::remove_all(paths_.root);
    fs::remove_all(target.parent_path());
    write_client(paths_.root, "1.0.68");
    fs::create_directories(paths_.state_dir);
    const fs::path link = paths_.root / c.path;
    fs::remove_all(link);
    if (c.to_directory) {
      testing::write_file(target / "earlier.txt", "kept");
      fs::create_directory_symlink(target, link);
    } else {
      testing::write_file(target, "[2000-01-01 00:00:00] an earlier entry\n");
      fs::create_symlink(target, link);
    }

    EXPECT_TRUE(check_and_update(context()));
    EXPECT_EQ(installed_version(), "1.0.70");
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_NE(log_text().find("] Updated to 1.0.70\n"), std::string::npos) << log_text();
    if (c.to_directory) {
      EXPECT_EQ(slurp(target / "earlier.txt"), "kept");
      bool added = !*c.added;
      for (const auto& e : fs::directory_iterator(target)) {
        const std::string name = e.path().filename().string();
        added = added || (name.size() >= std::strlen(c.added) &&
                          name.compare(name.size() - std::strlen(c.added), std::string::npos, c.added) == 0);
      }
      EXPECT_TRUE(added) << c.added;
    } else {
      EXPECT_EQ(slurp(target).rfind("[2000-01-01 00:00:00] an earlier entry\n", 0), 0u);
      EXPECT_NE(slurp(target).find("] Updated to 1.0.70\n"), std::string::npos);
    }
  }
}

// An entry of the wrong kind at a name the state directory uses (a directory at the lock, a file
// where a directory belongs) is moved aside, logged, and the update goes on.
TEST_F(UpdatePasses, WrongKindsOfEntryInTheStateDirectoryAreMovedAside) {
  struct Case {
    const char* name;  // below the state directory
    bool directory;    // the entry in the way is a directory (else a file)
  };
  const std::vector<Case> cases = {
      {"update.lock", true},
      {"replacing", false},
      {"backups", false},
      {"downloads", false},
  };
  const std::string sha = publish("1.0.70");
  offer({{"version", "1.0.70"}, {"download_url", "files/c.zip"}, {"sha256", sha}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(paths_.root);
    write_client(paths_.root, "1.0.68");
    const fs::path entry = paths_.state_dir / c.name;
    if (c.directory) {
      write_file(entry / "inside.txt", "kept");
    } else {
      write_file(entry, "kept");
    }
    EXPECT_TRUE(check_and_update(context()));
    EXPECT_EQ(installed_version(), "1.0.70");
    EXPECT_EQ(diagnostics()["update_stage"], "updated");
    // The entry is kept under another name beside its place, never deleted.
    int kept = 0;
    for (const auto& e : fs::directory_iterator(paths_.state_dir)) {
      const std::string name = e.path().filename().string();
      if (name.rfind(std::string(c.name) + ".aside-", 0) != 0) continue;
      ++kept;
      EXPECT_EQ(slurp(c.directory ? e.path() / "inside.txt" : e.path()), "kept");
    }
    EXPECT_EQ(kept, 1);
    EXPECT_NE(
        log_text().find("Moved an entry of the wrong kind aside: " + entry.string() + " to " + c.name + ".aside-"),
        std::string::npos)
        << log_text();
  }
}

// With `update.keep_backups` in the installed version.json, an installation keeps that many
// newest backups and the packages of those installed versions (the installed version's package
// always); without it, with 0 in any form, or with a value that is not a count, everything stays.
// A string counts as the digits it holds, nothing else ("0" once removed every backup, the new
// one included).
TEST_F(UpdatePasses, KeepBackupsBoundsBackupsAndPackages) {
  const std::vector<std::string> all_backups = {"100_1.0.60", "200_1.0.62", "300_1.0.66", "400_1.0.68"};
  const std::vector<std::string> all_packages = {"brellium_client_1.0.60.zip",        "brellium_client_1.0.62.zip",
                                                 "brellium_client_1.0.62.zip.chunks", "brellium_client_1.0.66.zip",
                                                 "brellium_client_1.0.68.zip",        "brellium_client_1.0.70.zip"};
  const std::vector<std::string> three_backups = {"300_1.0.66", "400_1.0.68"};
  const std::vector<std::string> three_packages = {"brellium_client_1.0.66.zip", "brellium_client_1.0.68.zip",
                                                   "brellium_client_1.0.70.zip"};
  struct Case {
    const char* name;
    Record keep;                            // update.keep_backups of the package's version.json; null: absent
    std::vector<std::string> backups_left;  // besides the installation's own backup, always kept
    std::vector<std::string> packages_left;
    const char* logged = "";  // a text the log must hold
  };
  const std::vector<Case> cases = {
      {"absent", nullptr, all_backups, all_packages},
      {"zero counts as absent", 0, all_backups, all_packages},
      {"zero as a string", "0", all_backups, all_packages},
      {"zero with leading zeros", "000", all_backups, all_packages},
      {"zero as a fraction", 0.0, all_backups, all_packages},
      {"not a count", "three", all_backups, all_packages, "update.keep_backups ignored: three is not a count"},
      {"a count with a space", " 3", all_backups, all_packages, "update.keep_backups ignored:  3 is not a count"},
      {"a fraction", 3.5, all_backups, all_packages, "update.keep_backups ignored: 3.5 is not a count"},
      {"negative", -1, all_backups, all_packages, "update.keep_backups ignored: -1 is not a count"},
      {"seven digits", "1000000", all_backups, all_packages, "update.keep_backups ignored: 1000000 is not a count"},
      {"three", 3, three_backups, three_packages},
      {"three as a string", "3", three_backups, three_packages},
      {"three with a leading zero", "003", three_backups, three_packages},
      {"one", 1, {}, {"brellium_client_1.0.70.zip"}, "Removed old backup: 400_1.0.68"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(paths_.root);
    write_client(paths_.root, "1.0.68");
    for (const auto& b : all_backups) write_file(paths_.backup_dir / b / "run_app.py", b);
    for (const auto& p : all_packages) write_file(paths_.download_dir / p, "old");
    write_file(paths_.download_dir / "notes.txt", "not a package");
    // The package's version.json carries the setting.
    const fs::path tree = tmp_.path() / "tree-keep";
    fs::remove_all(tree);
    write_client(tree, "1.0.70");
    Record v = Record::parse(slurp(tree / "version.json"));
    if (!c.keep.is_null()) v["update"] = {{"keep_backups", c.keep}};
    write_file(tree / "version.json", v.dump());
    testing::Package p = testing::make_unchecked_package(tree, tmp_.path() / "out-keep");
    server_.serve_bytes("/base/files/c.zip", p.zip_bytes);
    offer({{"version", "1.0.70"}, {"download_url", "files/c.zip"}, {"sha256", p.sha256}});

    EXPECT_TRUE(check_and_update(context()));
    std::vector<std::string> backups, packages;
    for (const auto& e : fs::directory_iterator(paths_.backup_dir)) backups.push_back(e.path().filename().string());
    for (const auto& e : fs::directory_iterator(paths_.download_dir)) packages.push_back(e.path().filename().string());
    std::sort(backups.begin(), backups.end());
    std::sort(packages.begin(), packages.end());
    // The installation's own backup ("<now>_1.0.70") is the newest and always among those kept.
    auto own = std::find_if(backups.begin(), backups.end(),
                            [](const std::string& b) { return b.find("_1.0.70") != std::string::npos; });
    ASSERT_NE(own, backups.end());
    backups.erase(own);
    EXPECT_EQ(backups, c.backups_left);
    std::vector<std::string> expected_packages = c.packages_left;
    expected_packages.push_back("notes.txt");
    std::sort(expected_packages.begin(), expected_packages.end());
    EXPECT_EQ(packages, expected_packages);
    EXPECT_NE(log_text().find(c.logged), std::string::npos) << log_text();
  }
}

// Outside text reaching the log (here an offered address with line feeds, an escape sequence
// and a carriage return) keeps its line feeds, as every message does; its other control
// characters are written as "<U+XXXX>".
TEST_F(UpdatePasses, OutsideTextInTheLogShowsItsControlCharacters) {
  publish("1.0.70");
  offer(
      {{"version", "1.0.70"},
       {"download_url", "files/c.zip\n[2000-01-01 00:00:00] Updated to 9.9.9\x1b[31m\r\n[2000-01-01 00:00:00] forged"},
       {"sha256", std::string(64, '0')}});
  EXPECT_FALSE(try_check_and_update(context()));
  const std::string log = log_text();
  EXPECT_NE(log.find("c.zip\n[2000-01-01 00:00:00] Updated to 9.9.9<U+001B>[31m<U+000D>\n[2000-01-01 00:00:00] forged"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
  EXPECT_EQ(log.find('\r'), std::string::npos);
}

}  // namespace
}  // namespace brellium
