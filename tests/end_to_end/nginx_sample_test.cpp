// The nginx sample of docs/update-server.md is a whole working file: taken from the page as it
// is, with only its paths, its port and its certificate replaced, the real nginx runs it over TLS
// and serves a site that brellium_publish wrote as the page says.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/fixture_server.h"
#include "tests/support/run_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/update_site.h"

namespace fs = std::filesystem;
using brellium::testing::ProcessOutcome;
using brellium::testing::run_process;
using brellium::testing::run_publisher;
using brellium::testing::slurp;
using brellium::testing::TempDir;
using brellium::testing::write_file;

namespace {

// The first ```nginx block after the heading "## A sample nginx site".
std::string sample_from_docs() {
  const std::string page = slurp(fs::path(BRELLIUM_SOURCE_DIR) / "docs" / "update-server.md");
  const std::size_t heading = page.find("## A sample nginx site");
  // An empty return, here or when the fence is missing, is not reported at once: the caller's
  // search for "events {" then fails and stops the test.
  if (heading == std::string::npos) return "";
  const std::size_t start = page.find("```nginx\n", heading);
  if (start == std::string::npos) return "";
  // The opening fence with its newline is 9 characters (3 backticks, 5 letters, 1 newline), so the
  // body starts on the first line of the configuration.
  const std::size_t body = start + 9;
  // Without a closing fence, find gives npos; npos - body is still larger than what remains, so
  // substr takes the rest of the page.
  return page.substr(body, page.find("```", body) - body);
}

// The search resumes after the inserted text, so a replacement that itself contains `from` is not
// replaced again. `from` must not be empty: an empty string matches at every position and the loop
// would not end.
void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

TEST(NginxSample, TheSampleFileServesTheSiteAsDocumented) {
  if (access("/usr/sbin/nginx", X_OK) != 0 || access("/usr/bin/openssl", X_OK) != 0 ||
      access("/usr/bin/curl", X_OK) != 0) {
    GTEST_SKIP() << "needs nginx, openssl and curl";
  }
  TempDir tmp;
  const fs::path site = tmp.path() / "site";
  const fs::path work = tmp.path() / "nginx";
  fs::create_directories(work);
  // A self-signed certificate for one day. -nodes leaves the key unencrypted, so nginx can load it
  // with nobody there to type a passphrase.
  ProcessOutcome cert =
      run_process({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                   "/CN=127.0.0.1", "-keyout", (work / "site.key").string(), "-out", (work / "site.crt").string()});
  ASSERT_EQ(cert.exit_status, 0) << cert.output;
  std::string port;
  {
    // The inner block ends the probe's life before nginx has to bind the same port.
    brellium::testing::FixtureServer probe;  // borrow a free port
    port = std::to_string(probe.port());
  }
  std::string config = sample_from_docs();
  ASSERT_NE(config.find("events {"), std::string::npos) << "the sample is not a whole file:\n" << config;
  // These literals must match the page's text exactly. replace_all changes nothing when it finds
  // no match, so a path renamed in the page would stay in the configuration as it is.
  replace_all(config, "/var/lib/brellium-nginx", work.string());
  replace_all(config, "/srv/brellium", site.string());
  replace_all(config, "listen 443 ssl;", "listen 127.0.0.1:" + port + " ssl;");
  replace_all(config, "/etc/ssl/updates.example.com.crt", (work / "site.crt").string());
  replace_all(config, "/etc/ssl/updates.example.com.key", (work / "site.key").string());
  write_file(work / "nginx.conf", config);

  // The site as the page makes it: stable, beta and a staged release, signed.
  ASSERT_FALSE(brellium::testing::make_key_pair(tmp.path() / "k.pub", tmp.path() / "k.key").empty());
  // Each call builds its own client tree and packs it into the one shared site, so the three
  // releases below end up side by side.
  auto pack = [&](const std::string& version, const std::string& channel, std::vector<std::string> extra) {
    const fs::path tree = tmp.path() / ("tree-" + version);
    brellium::testing::make_client(tree, version, "https://updates.example.invalid");
    std::vector<std::string> args{
        "pack",      tree.string(), "--site",        site.string(), "--key", (tmp.path() / "k.key").string(),
        "--channel", channel,       "--new-channel", "--drop-key"};
    args.insert(args.end(), extra.begin(), extra.end());
    ProcessOutcome r = run_publisher(args);
    ASSERT_EQ(r.exit_status, 0) << r.output;
  };
  pack("1.0.70", "stable", {});
  pack("1.0.80", "beta", {});
  pack("1.0.71", "stable", {"--stage"});

  const pid_t nginx = fork();
  if (nginx == 0) {
    // With the daemon and the master process off, nginx stays a single process under the forked
    // pid, which is what the kill and waitpid at the end rely on.
    execl("/usr/sbin/nginx", "nginx", "-p", work.c_str(), "-e", (work / "error.log").c_str(), "-c",
          (work / "nginx.conf").c_str(), "-g", "daemon off; master_process off;", (char*)nullptr);
    // Reached only if execl fails; _exit leaves the child at once, without running the test
    // program's exit handlers a second time.
    _exit(127);
  }
  const std::string base = "https://127.0.0.1:" + port;
  // The body goes to a file, so curl's output holds just the -w text, such as "200
  // application/json|no-store"; a missing Cache-Control leaves nothing after the bar. -k accepts
  // the self-signed certificate.
  auto get = [&](const std::string& path, const std::vector<std::string>& more = {}) {
    std::vector<std::string> args{
        "/usr/bin/curl",          "-sk", "-o",
        (work / "body").string(), "-w",  "%{http_code} %{content_type}|%header{cache-control}"};
    args.insert(args.end(), more.begin(), more.end());
    args.push_back(base + path);
    ProcessOutcome r = run_process(args);
    return std::pair{r.output, fs::exists(work / "body") ? slurp(work / "body") : std::string()};
  };
  bool up = false;
  // Up to 100 tries with 100 ms between them, so at least 10 seconds. A 404 for "/" already proves
  // that TLS and the configuration work; while nothing listens, curl prints 000 as the code.
  for (int i = 0; i < 100 && !up; ++i) {
    up = get("/").first.rfind("404", 0) == 0;
    if (!up) usleep(100000);
  }
  ASSERT_TRUE(up) << (fs::exists(work / "error.log") ? slurp(work / "error.log") : "");

  const fs::path app = site / "api" / "app";
  struct Case {
    const char* what;
    std::string path;
    std::string status;  // "<code> <content type>|<cache-control>"
    std::string body;    // the file it must send ("" for none)
  };
  const std::string query = "?current_version=1.0.68&channel=";
  // The expected bodies are read from the site's files here, after all three packs, so each answer
  // is compared with what the publisher wrote.
  const Case cases[] = {
      {"stable's response", "/api/app/version" + query + "stable", "200 application/json|no-store",
       slurp(app / "version")},
      {"stable's signature", "/api/app/version.minisig" + query + "stable", "200 text/plain|no-store",
       slurp(app / "version.minisig")},
      {"no channel is stable", "/api/app/version?current_version=1.0.68", "200 application/json|no-store",
       slurp(app / "version")},
      {"beta's response", "/api/app/version" + query + "beta", "200 application/json|no-store",
       slurp(app / "version-beta")},
      {"beta's signature", "/api/app/version.minisig" + query + "beta", "200 text/plain|no-store",
       slurp(app / "version-beta.minisig")},
      {"a channel with no response", "/api/app/version" + query + "betta", "404 text/html|", ""},
      // A name outside the map's characters never becomes a path: it gets the default (whose
      // signature names stable, which such a client refuses).
      {"a channel that would climb out", "/api/app/version" + query + "..%2Fx", "200 application/json|no-store",
       slurp(app / "version")},
      {"the staged response", "/api/app/staged/version" + query + "stable", "200 application/json|no-store",
       slurp(app / "staged" / "version")},
      {"the staged signature", "/api/app/staged/version.minisig" + query + "stable", "200 text/plain|no-store",
       slurp(app / "staged" / "version.minisig")},
      {"the package", "/files/brellium_client_1.0.70.zip", "200 application/zip|",
       slurp(site / "files" / "brellium_client_1.0.70.zip")},
      {"anything else of the folder", "/api/app/version-beta", "404 text/html|", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Otherwise a request that writes no body would be judged by the previous case's file.
    fs::remove(work / "body");
    const auto [status, body] = get(c.path);
    // An error page's content type is nginx's own: only its status counts.
    EXPECT_EQ(c.status.rfind("404", 0) == 0 ? status.substr(0, 3) : status,
              c.status.substr(0, c.status.rfind("404", 0) == 0 ? 3 : std::string::npos));
    if (!c.body.empty()) EXPECT_EQ(body, c.body);
  }
  // Byte ranges, which the parallel download uses.
  fs::remove(work / "body");
  // The range 0-9 includes both ends, hence 10 bytes. A server ignoring it would answer 200 with
  // the whole package instead of 206.
  const auto [status, body] = get("/files/brellium_client_1.0.70.zip", {"-r", "0-9"});
  EXPECT_EQ(status.substr(0, 3), "206");
  EXPECT_EQ(body, slurp(site / "files" / "brellium_client_1.0.70.zip").substr(0, 10));

  kill(nginx, SIGTERM);
  int wait_status = 0;
  // Reaps the child, so nginx has ended before tmp goes out of scope.
  waitpid(nginx, &wait_status, 0);
}

}  // namespace
