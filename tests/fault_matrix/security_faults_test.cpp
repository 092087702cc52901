// Hostile or misconfigured surroundings: HTTPS servers that must not be trusted, proxies in the
// environment, packages whose member names try to escape the staging directory, a version text
// written in Tcl syntax, and addresses shaped like command-line options.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "launcher/base/errors.h"
#include "launcher/base/install_paths.h"
#include "launcher/download/download_update.h"
#include "launcher/install/package_extract.h"
#include "launcher/passes/apply_update.h"
#include "launcher/progress/update_progress.h"
#include "tests/fault_matrix/fault_matrix_support.h"
#include "tests/support/recorded_progress.h"
#include "tests/support/search_path.h"
#include "tests/support/test_env.h"
#include "tests/support/tls_server.h"

namespace brellium::fault_matrix {
namespace {

namespace fs = std::filesystem;

using brellium::testing::FixtureServer;
using brellium::testing::RecordedProgress;
using brellium::testing::TempDir;
using brellium::testing::TlsServer;

Record diagnostics(const fs::path& root) { return Record::parse(slurp(root / ".launcher" / "diagnostics.json")); }

// An install root with the 1.0.68 client and the packaged launcher, in a work directory that is
// watched for writes outside the state directory and the managed items.
struct Installed {
  explicit Installed(const std::string& server_url) {
    make_client(root, kOldVersion, server_url);
    fs::copy_file(fs::path(BRELLIUM_BIN_DIR) / "brellium_launcher", root / "brellium_launcher");
    guard.emplace(tmp.path(), root);
  }
  ProcessOutcome launch(std::map<std::string, std::optional<std::string>> env = {}) {
    env.emplace("BRELLIUM_LAUNCHER_SKIP_POST_RUN_UPDATE", "1");
    return run_process({(root / "brellium_launcher").string()}, launcher_options(std::move(env), tmp.path()));
  }
  TempDir tmp;
  fs::path root = tmp.path() / "app" / "BrelliumCalc";
  std::optional<NothingLost> guard;
};

// The old client started, the root is untouched, and the pass failed with `error_part` in its text.
void expect_refused_and_old_client_runs(Installed& app, const ProcessOutcome& r, const std::string& error_part) {
  EXPECT_EQ(r.exit_status, 0) << r.output;
  EXPECT_EQ(started_client(r.output), kOldVersion) << r.output;
  EXPECT_EQ(check_root(app.root).state, RootState::old_client);
  Record d = diagnostics(app.root);
  EXPECT_EQ(d["update_stage"], "preflight_failed");
  EXPECT_NE(d.value("last_error", "").find(error_part), std::string::npos) << d.dump();
  app.guard->expect_nothing_lost("refused update");
}

TEST(UntrustedServers, SelfSignedVersionServiceIsRefusedBeforeAnyRequest) {
  TlsServer server(version_response(kNewVersion, "files/c.zip", std::string(64, 'a')));
  std::string url = server.url("");
  Installed app(url);
  ProcessOutcome r = app.launch();
  expect_refused_and_old_client_runs(app, r, "certificate");
  EXPECT_GE(server.connections(), 1);
  EXPECT_EQ(server.requests(), 0);
}

TEST(UntrustedServers, SelfSignedPackageAddressFailsEveryAttempt) {
  TlsServer server("not a package");
  TempDir tmp;
  const InstallPaths paths = install_paths_at(tmp.path());
  RecordedProgress progress;
  testing::TestEnv no_pauses;
  const UpdateContext context{paths, RunMode::development, progress, no_pauses};
  const fs::path target = paths.download_dir / "p.zip";
  try {
    download_update(server.url("/c.zip"), target, context);
    ADD_FAILURE() << "downloaded from an untrusted server";
  } catch (const LauncherError& e) {
    EXPECT_NE(std::string(e.what()).find("download failed after 3 attempts: "), std::string::npos) << e.what();
  }
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(server.requests(), 0);
}

// A certificate of a trusted authority for another host name. The system's trusted bundle is
// replaced, inside a private mount namespace, by the test authorities; a server whose
// certificate names this host is then accepted, so the refusal is the host name check's.
TEST(UntrustedServers, CertificateForAnotherHostIsRefused) {
  const char* bundle = "/etc/ssl/certs/ca-certificates.crt";
  if (::geteuid() != 0 || std::system("unshare -m true >/dev/null 2>&1") != 0 || ::access(bundle, R_OK) != 0)
    GTEST_SKIP() << "needs root, mount namespaces and " << bundle << " to trust a test authority";
  TlsServer good(version_response(kOldVersion, "files/c.zip", std::string(64, 'a')));
  TlsServer wrong(version_response(kNewVersion, "files/c.zip", std::string(64, 'a')), "DNS:other.invalid");
  for (TlsServer* server : {&good, &wrong}) {
    const bool is_good = server == &good;
    SCOPED_TRACE(is_good ? "certificate for 127.0.0.1" : "certificate for other.invalid");
    Installed app(server->url(""));
    write_file(app.tmp.path() / "trust" / "ca.pem", good.ca_pem() + wrong.ca_pem());
    app.guard->reset_baseline();
    ProcessOptions o = launcher_options({{"BRELLIUM_LAUNCHER_SKIP_POST_RUN_UPDATE", "1"}}, app.tmp.path());
    ProcessOutcome r = run_process({"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                                    "mount --bind " + (app.tmp.path() / "trust" / "ca.pem").string() + " " + bundle +
                                        " && exec " + (app.root / "brellium_launcher").string()},
                                   o);
    if (is_good) {
      EXPECT_EQ(r.exit_status, 0) << r.output;
      EXPECT_EQ(diagnostics(app.root)["update_stage"], "preflight_checked");
      EXPECT_EQ(server->requests(), 1);
      app.guard->expect_nothing_lost("trusted server");
    } else {
      expect_refused_and_old_client_runs(app, r, "");
      EXPECT_EQ(server->requests(), 0);
    }
  }
}

// Proxies set in the environment: the launcher's own requests go straight to the server. The
// curl tool used for ranged downloads reads the same variables itself; what that does to a large
// package is measured and reported, and in every case the install root stays whole.
TEST(Proxies, EnvironmentProxiesAreNotUsedByTheLaunchersOwnRequests) {
  for (const bool large : {false, true}) {
    SCOPED_TRACE(large ? "ranged download with the curl tool" : "whole-file download");
    FixtureServer server;
    FixtureServer proxy;  // records what reaches it and answers 404
    Installed app(server.url());
    ClientShape shape;
    if (large) {
      shape.data_files = 5;
      shape.data_file_size = 1024 * 1024;
    }
    make_client(app.tmp.path() / "new", kNewVersion, server.url(), shape);
    Package p = make_package(app.tmp.path() / "new", app.tmp.path() / "out");
    app.guard->reset_baseline();
    server.serve_bytes("/files/c.zip", p.zip_bytes);
    server.serve_json("/api/app/version", version_response(kNewVersion, "files/c.zip", p.sha256));
    std::map<std::string, std::optional<std::string>> env;
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
      env[name] = proxy.url();
    env["no_proxy"] = std::nullopt;
    env["NO_PROXY"] = std::nullopt;
    ProcessOutcome r = app.launch(env);
    EXPECT_EQ(r.exit_status, 0) << r.output;
    const RootCheck check = check_root(app.root);
    EXPECT_NE(check.state, RootState::inconsistent) << check.detail;
    EXPECT_EQ(started_client(r.output), check.state == RootState::new_client ? kNewVersion : kOldVersion);
    app.guard->expect_nothing_lost("proxy");
    int via_proxy = 0, direct_ranges = 0;
    for (const auto& q : proxy.requests()) {
      ++via_proxy;
      EXPECT_NE(q.header("range"), "") << "the launcher's own request went to the proxy: " << q.request_line;
    }
    for (const auto& q : server.requests_for("/files/c.zip"))
      if (q.header("range") != "" && q.header("range") != "bytes=0-0") ++direct_ranges;
    if (!large) {
      EXPECT_EQ(via_proxy, 0);
      EXPECT_EQ(check.state, RootState::new_client);
    }
    std::printf(
        "[fault matrix] proxy in the environment, %s: %s; %d requests reached the proxy, %d range "
        "requests the server\n",
        large ? "ranged download (curl tool)" : "whole-file download", state_name(check.state), via_proxy,
        direct_ranges);
  }
}

// Member names that try to leave the staging directory: each package holds a harmless file and
// one hostile entry. Every package is either refused or unpacked inside the staging directory;
// nothing appears or changes anywhere else.
TEST(ZipSlip, HostileMemberNamesNeverWriteOutsideTheStagingDirectory) {
  TempDir tmp;
  const fs::path work = tmp.path() / "work";
  const fs::path staging = work / "root" / ".launcher" / "staging";
  const fs::path outside = tmp.path() / "outside";
  fs::create_directories(outside);
  write_file(outside / "keep.txt", "outside data");
  write_file(work / "root" / "我的计算.txt", "user notes");
  fs::create_directories(staging.parent_path());
  const std::string abs = (outside / "evil.txt").string();
  struct Member {
    std::string name;
    std::string data;
    bool link = false;  // a symbolic link member whose target is `data`
  };
  struct Case {
    const char* what;
    std::vector<Member> members;
    bool must_refuse;
  };
  const std::vector<Case> cases{
      {"parent", {{"../evil.txt", "x"}}, true},
      {"deep parent", {{"a/b/../../../../evil.txt", "x"}}, true},
      {"absolute", {{abs, "x"}}, true},
      {"dot segments", {{"./a/./../../evil.txt", "x"}}, true},
      {"backslash parent", {{"..\\..\\evil.txt", "x"}}, false},
      {"drive letter", {{"C:\\evil.txt", "x"}, {"C:/evil2.txt", "x"}, {"c:evil3.txt", "x"}}, false},
      {"link out, then through it", {{"escape", outside.string(), true}, {"escape/evil.txt", "x"}}, false},
      {"relative link up", {{"up", "../../../..", true}, {"up/evil.txt", "x"}}, false},
      {"link to a file outside", {{"keep.txt", (outside / "keep.txt").string(), true}}, false},
      {"duplicate names", {{"dup.txt", "first"}, {"dup.txt", "second"}}, false},
      {"a file, then a directory of the same name", {{"dup.txt", "first"}, {"dup.txt/x", "second"}}, false},
  };
  auto listing = [&] { return tree_listing(tmp.path(), [&](const fs::path& p) { return p == staging; }); };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    std::string script =
        "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1], 'w')\nz.writestr('readme.txt', 'hello')\n";
    for (const auto& m : c.members) {
      script += "i = zipfile.ZipInfo(" + Record(m.name).dump() + ")\n";
      if (m.link) script += "i.external_attr = 0o120777 << 16\ni.create_system = 3\n";
      script += "z.writestr(i, " + Record(m.data).dump() + ")\n";
    }
    script += "z.close()\n";
    const fs::path zip = tmp.path() / ("case" + std::to_string(i) + ".zip");
    ProcessOutcome made = run_process({kPython, "-c", script, zip.string()});
    ASSERT_EQ(made.exit_status, 0) << made.output;

    fs::remove_all(staging);
    const auto before = listing();
    std::string failure;
    try {
      safe_extract(zip, staging);
    } catch (const Failure& f) {
      failure = f.what();
    }
    EXPECT_EQ(listing(), before) << "something outside the staging directory changed";
    EXPECT_EQ(slurp(outside / "keep.txt"), "outside data");
    EXPECT_FALSE(fs::exists(outside / "evil.txt"));
    EXPECT_FALSE(fs::exists(tmp.path() / "evil.txt"));
    if (c.must_refuse) EXPECT_EQ(failure, "update package contains unsafe paths");
    if (failure == "update package contains unsafe paths") EXPECT_TRUE(fs::is_empty(staging));
    // Nothing unpacked is a link.
    for (const auto& e : fs::recursive_directory_iterator(staging)) EXPECT_FALSE(e.is_symlink()) << e.path();
    std::printf("[fault matrix] zip-slip %s: %s\n", c.what,
                failure.empty() ? "unpacked inside staging" : failure.c_str());
  }
}

// A version text in Tcl syntax ("1.0[exit 3]" passes the file-name check): it becomes part of the
// status texts and of file names exactly as written; the window shows such texts literally (see
// the progress window's tests), and the real launcher installs it and starts the client.
TEST(TclSyntax, VersionTextReachesTheStatusTextsLiterally) {
  const std::string version = "1.0[exit 3]";
  FixtureServer server;
  Installed app(server.url());
  make_client(app.tmp.path() / "new", version, server.url());
  // The publisher refuses this version text; a hostile server offers it anyway.
  Package p = brellium::testing::make_unchecked_package(app.tmp.path() / "new", app.tmp.path() / "out");
  app.guard->reset_baseline();
  server.serve_bytes("/files/c.zip", p.zip_bytes);
  server.serve_json("/api/app/version", version_response(version, "files/c.zip", p.sha256));

  // In this process, with the texts observed as the window would get them.
  {
    TempDir lib;
    make_client(lib.path(), kOldVersion, server.url());
    const InstallPaths paths = install_paths_at(lib.path());
    RecordedProgress progress;
    const Record local = Record::parse(slurp(lib.path() / "version.json"));
    apply_update(read_version_offer(local, Record::parse(version_response(version, "files/c.zip", p.sha256)), false),
                 UpdateContext{.paths = paths, .progress = progress, .env = Env::standard()});
    const auto& calls = progress.calls;
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front(),
              (std::pair<std::string, std::string>{"show", "检测到新版 1.0[exit 3]，正在准备自动更新。"}));
    EXPECT_EQ(calls.back().first, "close");
    EXPECT_EQ(Record::parse(slurp(lib.path() / "version.json"))["version"], version);
    EXPECT_TRUE(fs::exists(lib.path() / ".launcher" / "downloads" / "brellium_client_1.0[exit 3].zip"));
  }

  ProcessOutcome r = app.launch();
  EXPECT_EQ(r.exit_status, 0) << r.output;
  EXPECT_EQ(started_client(r.output), version) << r.output;
  app.guard->expect_nothing_lost("tcl syntax");
}

// Addresses shaped like options of the curl tool. Mirrors are used unchanged, so they reach the
// download driver as written; none of them may reach the tool as an option. A stand-in curl on
// the search path records its arguments and hands them to the real one.
TEST(OptionShapedAddresses, NeverReachTheTransferToolAsOptions) {
  if (!fs::exists("/usr/bin/curl")) GTEST_SKIP() << "no curl tool";
  TempDir tmp;
  const fs::path pwned = tmp.path() / "pwned";
  fs::create_directories(tmp.path() / "tools");
  const fs::path record = tmp.path() / "curl_runs";  // one file of arguments per run of the tool
  fs::create_directories(record);
  write_file(tmp.path() / "tools" / "curl",
             "#!/bin/sh\nf=$(/usr/bin/mktemp '" + record.string() +
                 "/run.XXXXXX')\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >>\"$f\"; done\n"
                 "exec /usr/bin/curl \"$@\"\n");
  ::chmod((tmp.path() / "tools" / "curl").c_str(), 0755);
  const testing::SearchPath only_the_stand_in((tmp.path() / "tools").string());
  const InstallPaths paths = install_paths_at(tmp.path() / "root");
  RecordedProgress progress;
  testing::TestEnv no_pauses;
  const UpdateContext context{paths, RunMode::development, progress, no_pauses};

  FixtureServer server;
  const std::string body = random_bytes(4 * 1024 * 1024 + 1000, 11);
  server.serve_bytes("/c.zip", body);
  const std::vector<std::string> urls{
      "-o" + pwned.string(),
      "--output=" + pwned.string(),
      "-K" + (tmp.path() / "config").string(),
      "--config " + (tmp.path() / "config").string(),
      server.url("/c.zip") + " --output " + pwned.string(),
      server.url("/c.zip"),  // the real one, last
  };
  write_file(tmp.path() / "config", "output = \"" + pwned.string() + "\"\n");
  const fs::path target = paths.download_dir / "p.zip";
  std::string failure;
  try {
    download_update({.urls = urls, .target = target}, context);
  } catch (const Failure& f) {
    failure = f.what();
  }
  EXPECT_EQ(failure, "");
  EXPECT_TRUE(slurp(target) == body);
  EXPECT_FALSE(fs::exists(pwned));
  // Every run of the tool ended with the real address, and only there did an address appear.
  int tool_runs = 0;
  for (const auto& run : fs::directory_iterator(record)) {
    ++tool_runs;
    std::istringstream args(slurp(run.path()));
    std::string line, last;
    while (std::getline(args, line)) {
      EXPECT_EQ(line.find(pwned.string()), std::string::npos) << line;
      EXPECT_EQ(line.find("config"), std::string::npos) << line;
      last = line;
    }
    EXPECT_EQ(last, server.url("/c.zip"));
  }
  EXPECT_EQ(tool_runs, 9);  // one run per range part of the real address
}

}  // namespace
}  // namespace brellium::fault_matrix
