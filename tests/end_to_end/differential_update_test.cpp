// Differential updates end to end: the packaged launcher against nginx serving a site written by
// the publisher tool, with the previous package in the client's download directory.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "launcher/base/json_record.h"
#include "launcher/download/chunk_map.h"
#include "launcher/download/sha256_file.h"
#include "tests/support/fixture_server.h"
#include "tests/support/nginx_site_test.h"

namespace fs = std::filesystem;
using brellium::Record;
using brellium::testing::make_key_pair;
using brellium::testing::NginxSiteTest;
using brellium::testing::ProcessOutcome;
using brellium::testing::run_publisher;
using brellium::testing::slurp;
using brellium::testing::write_file;

namespace {

constexpr int kFiles = 24;
constexpr std::size_t kFileSize = 256 * 1024;

std::string noise(std::size_t size, unsigned seed) {
  std::mt19937 engine(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(engine() & 0xff);
  return out;
}

// Requests nginx answered for a path, and the body bytes it sent for them.
struct Traffic {
  int requests = 0;
  std::uint64_t bytes = 0;
};

Traffic traffic(const std::string& access_log, const std::string& path) {
  Traffic t;
  static const std::regex line("\"[A-Z]+ ([^ ]+) HTTP/[0-9.]+\" ([0-9]+) ([0-9]+)");
  for (auto it = std::sregex_iterator(access_log.begin(), access_log.end(), line); it != std::sregex_iterator(); ++it) {
    if ((*it)[1].str() != path) continue;
    ++t.requests;
    t.bytes += std::stoull((*it)[3].str());
  }
  return t;
}

// The figures of the log's "Differential download:" line that names `source` (a regular
// expression) as where the reused chunks came from.
struct DifferentialLine {
  std::uint64_t fetched = 0;
  std::uint64_t package_size = 0;
};
std::optional<DifferentialLine> differential_line(const std::string& log, const std::string& source) {
  std::smatch m;
  if (!std::regex_search(log, m,
                         std::regex("Differential download: ([0-9]+) of ([0-9]+) bytes fetched "
                                    "\\(([0-9]+) chunks reused from " +
                                    source + "\\)")))
    return std::nullopt;
  return DifferentialLine{std::stoull(m[1].str()), std::stoull(m[2].str())};
}

class DifferentialUpdate : public NginxSiteTest {
 protected:
  // A client of kFiles incompressible data files; `changed` of them differ from release 1.0.70.
  void make_client(const fs::path& dir, const std::string& version, int changed, const std::string& public_key = "") {
    Record v = Record::object();
    v["version"] = version;
    v["channel"] = "stable";
    v["ui_engine"] = "html";
    v["auth"] = {{"server_url", nginx_->base_url()}};
    v["update"] = Record::object();
    if (!public_key.empty()) v["update"]["public_key"] = public_key;
    write_file(dir / "version.json", v.dump(2) + "\n");
    write_file(dir / "brellium_app" / "__init__.py", "VERSION = " + Record(version).dump() + "\n");
    write_file(dir / "run_app.py",
               "import brellium_app\nprint('client running ' + brellium_app.VERSION, flush=True)\n");
    for (int i = 0; i < kFiles; ++i) {
      const unsigned seed =
          static_cast<unsigned>(i) + (i < changed ? 1000u * static_cast<unsigned>(version.back()) : 0u);
      write_file(dir / "资料" / ("table" + std::to_string(i) + ".bin"), noise(kFileSize, seed));
    }
  }

  void publish(const std::string& version, int changed, std::vector<std::string> extra = {},
               const std::string& public_key = "") {
    const fs::path tree = tmp_.path() / ("client-" + version);
    make_client(tree, version, changed, public_key);
    pack(tree, extra);
  }

  // The install root at 1.0.70 with that release's package in its download directory.
  void install_old(bool keep_package = true, const std::string& public_key = "") {
    make_client(root_, "1.0.70", 0, public_key);
    fs::copy_file(fs::path(BRELLIUM_BIN_DIR) / "brellium_launcher", root_ / "brellium_launcher",
                  fs::copy_options::overwrite_existing);
    if (keep_package) {
      fs::create_directories(downloads());
      fs::copy_file(package("1.0.70"), downloads() / "brellium_client_1.0.70.zip");
    }
  }

  fs::path downloads() { return root_ / ".launcher" / "downloads"; }
  fs::path package(const std::string& version) { return site_ / "files" / ("brellium_client_" + version + ".zip"); }

  // Rewrites the response (unsigned sites only).
  void edit_response(const std::function<void(Record&)>& edit) {
    Record r = Record::parse(slurp(response()));
    edit(r);
    write_file(response(), r.dump(2) + "\n");
  }
  // Replaces the chunk map of 1.0.71 and names its digest in the response.
  void replace_chunk_map(const std::string& bytes) {
    write_file(site_ / "files" / "brellium_client_1.0.71.zip.chunks", bytes);
    edit_response([&](Record& r) {
      r["chunk_map_sha256"] = brellium::digest_hex(brellium::sha256_bytes(bytes.data(), bytes.size()));
    });
  }

  // The update to 1.0.71 went in, with exactly the published package.
  void expect_updated(const ProcessOutcome& r) {
    EXPECT_EQ(r.exit_status, 0) << r.output;
    EXPECT_NE(r.output.find("client running 1.0.71"), std::string::npos) << r.output << log_text();
    EXPECT_EQ(installed_version(), "1.0.71");
    EXPECT_EQ(slurp(downloads() / "brellium_client_1.0.71.zip"), slurp(package("1.0.71")));
    for (const auto& e : fs::directory_iterator(downloads())) {
      EXPECT_EQ(e.path().filename().string().find(".part"), std::string::npos) << e.path();
    }
  }
};

TEST_F(DifferentialUpdate, FetchesOnlyTheChangedChunksAndInstallsTheSameBytesAsAFullUpdate) {
  publish("1.0.70", 0);
  publish("1.0.71", 2);
  install_old();
  const ProcessOutcome r = launch();
  expect_updated(r);

  const std::uint64_t package_size = fs::file_size(package("1.0.71"));
  const std::string log = log_text();
  const auto line = differential_line(log, "brellium_client_1\\.0\\.70\\.zip");
  ASSERT_TRUE(line) << log;
  const std::uint64_t fetched = line->fetched;
  EXPECT_EQ(line->package_size, package_size);
  // Two changed files of 256 KiB, plus the chunks their edges and the small members share.
  EXPECT_GE(fetched, 2 * kFileSize);
  EXPECT_LE(fetched, 2 * kFileSize + 6 * 65536 * 2);
  const Traffic package_traffic = traffic(nginx_->access_log(), "/files/brellium_client_1.0.71.zip");
  EXPECT_EQ(package_traffic.bytes, fetched);
  EXPECT_GE(package_traffic.requests, 2);
  // Neighbouring chunks come in one range; the few ranges are then split over at most the 12
  // connections.
  EXPECT_LE(package_traffic.requests, 12);
  EXPECT_EQ(traffic(nginx_->access_log(), "/files/brellium_client_1.0.70.zip").requests, 0);
  EXPECT_EQ(log.find("Differential download skipped"), std::string::npos) << log;

  // The publisher's dry run checks the map against the package, and names one that lies.
  ProcessOutcome v = run_publisher({"verify", nginx_->base_url()});
  EXPECT_EQ(v.exit_status, 0) << v.output;
  EXPECT_NE(v.output.find("ok      chunk map: "), std::string::npos) << v.output;
  std::string map = slurp(site_ / "files" / "brellium_client_1.0.71.zip.chunks");
  map[brellium::CHUNK_MAP_HEAD_SIZE + 12] ^= 0x01;
  replace_chunk_map(map);
  v = run_publisher({"verify", nginx_->base_url()});
  EXPECT_NE(v.exit_status, 0) << v.output;
  EXPECT_NE(v.output.find("FAILED  chunk map: its chunks are not the package's"), std::string::npos) << v.output;
}

TEST_F(DifferentialUpdate, AnyFailureFallsBackToTheFullDownloadInTheSameAttempt) {
  publish("1.0.70", 0);
  publish("1.0.71", 2);
  const std::string good_map = slurp(site_ / "files" / "brellium_client_1.0.71.zip.chunks");
  const std::string good_response = slurp(response());
  brellium::testing::FixtureServer other;  // a mirror that serves another file under the name
  other.serve_bytes("/brellium_client_1.0.71.zip", slurp(package("1.0.70")));

  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string reason;
    bool installs = true;
  };
  const std::vector<Case> cases = {
      // Nothing to build from: nothing is tried, and the log says nothing of it.
      {"old package missing", [&] { fs::remove(downloads() / "brellium_client_1.0.70.zip"); }, ""},
      {"old package damaged", [&] { write_file(downloads() / "brellium_client_1.0.70.zip", noise(3 << 20, 99)); },
       "no chunk of the new package found in brellium_client_1.0.70.zip"},
      {"chunk map missing", [&] { fs::remove(site_ / "files" / "brellium_client_1.0.71.zip.chunks"); },
       "chunk map cannot be fetched: "},
      {"chunk map oversized", [&] { replace_chunk_map(good_map + std::string(brellium::CHUNK_MAP_MAX_SIZE, 'x')); },
       "chunk map is larger than 16777216 bytes"},
      {"chunk map not matching its digest",
       [&] { edit_response([](Record& r) { r["chunk_map_sha256"] = std::string(64, '0'); }); },
       "chunk map does not match its SHA-256"},
      {"chunk map of another package",
       [&] { replace_chunk_map(slurp(site_ / "files" / "brellium_client_1.0.70.zip.chunks")); },
       "chunk map describes another package"},
      {"chunk map lying about a chunk",
       [&] {
         std::string bytes = good_map;
         bytes[brellium::CHUNK_MAP_HEAD_SIZE + 12] ^= 0x01;  // the first chunk's hash
         replace_chunk_map(bytes);
       },
       "does not match the chunk map"},
      {"chunk map lying about the package",
       [&] {
         // Two neighbouring chunks the old package holds, in each other's place: nothing to
         // fetch, every chunk matches, and the rebuilt file is not the package.
         brellium::ChunkMap map = brellium::parse_chunk_map(good_map);
         std::set<std::string> old_chunks;
         for (const auto& c :
              brellium::parse_chunk_map(slurp(site_ / "files" / "brellium_client_1.0.70.zip.chunks")).chunks)
           old_chunks.insert(brellium::digest_hex(c.sha256));
         std::size_t i = 0;
         while (i + 1 < map.chunks.size() && !(old_chunks.count(brellium::digest_hex(map.chunks[i].sha256)) &&
                                               old_chunks.count(brellium::digest_hex(map.chunks[i + 1].sha256)) &&
                                               map.chunks[i].sha256 != map.chunks[i + 1].sha256))
           ++i;
         ASSERT_LT(i + 1, map.chunks.size());
         std::swap(map.chunks[i], map.chunks[i + 1]);
         map.chunks[i].offset = i == 0 ? 0 : map.chunks[i - 1].offset + map.chunks[i - 1].size;
         map.chunks[i + 1].offset = map.chunks[i].offset + map.chunks[i].size;
         replace_chunk_map(brellium::serialize_chunk_map(map));
       },
       "rebuilt package does not match its SHA-256"},
      {"ranges refused",
       [&] {
         edit_response([&](Record& r) {
           r["download_url"] = nginx_->base_url() + "/no-ranges/files/brellium_client_1.0.71.zip";
         });
       },
       "range"},
      {"a mirror serving another file",
       [&] { edit_response([&](Record& r) { r["download_url"] = other.url() + "/brellium_client_1.0.71.zip"; }); },
       "does not match the chunk map|curl range download failed|range request returned HTTP",  // a range past its end
       /*installs=*/false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root_);
    write_file(site_ / "files" / "brellium_client_1.0.71.zip.chunks", good_map);
    write_file(response(), good_response);
    install_old();
    c.arrange();
    const ProcessOutcome r = launch();
    const std::string log = log_text();
    const std::size_t skipped = log.find("Differential download skipped: ");
    if (c.reason.empty()) {
      EXPECT_EQ(log.find("Differential download"), std::string::npos) << log;
      expect_updated(r);
      continue;
    }
    ASSERT_NE(skipped, std::string::npos) << log;
    const std::string skipped_line = log.substr(skipped, log.find('\n', skipped) - skipped);
    EXPECT_TRUE(std::regex_search(skipped_line, std::regex(c.reason))) << log;
    EXPECT_EQ(log.find("Differential download skipped: ", skipped + 1), std::string::npos) << "one line only\n" << log;
    if (c.installs) {
      expect_updated(r);
    } else {
      // The full download from that address gets the other file, as it would without a chunk
      // map, and the size or digest check refuses it.
      EXPECT_NE(log.find("Preflight update failed: "), std::string::npos) << log;
      EXPECT_TRUE(log.find("sha256 mismatch") != std::string::npos ||
                  log.find("package size mismatch") != std::string::npos)
          << log;
      EXPECT_EQ(installed_version(), "1.0.70");
    }
  }
}

TEST_F(DifferentialUpdate, ADownloadKilledAt60PercentResumesWithTheRest) {
  publish("1.0.70", 0);
  publish("1.0.71", kFiles);  // every file changed: nothing to take from the old package
  install_old(/*keep_package=*/false);
  // The first start fetches from the slow address and is killed once 60 % has arrived.
  edit_response([&](Record& r) { r["download_url"] = "slow/files/brellium_client_1.0.71.zip"; });
  const std::uint64_t total = fs::file_size(package("1.0.71"));
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);  // killed with its transfer tools, as when the machine goes down
    setenv("BRELLIUM_LAUNCHER_SKIP_POST_RUN_UPDATE", "1", 1);
    execl((root_ / "brellium_launcher").c_str(), "brellium_launcher", (char*)nullptr);
    _exit(127);
  }
  std::uint64_t arrived = 0;
  for (int i = 0; i < 600 && arrived < total * 6 / 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    arrived = 0;
    std::error_code ec;
    for (fs::directory_iterator it(downloads(), ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename().string().find(".part") != std::string::npos) arrived += fs::file_size(it->path(), ec);
    }
  }
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_GE(arrived, total * 6 / 10);
  ASSERT_EQ(installed_version(), "1.0.70");

  // The next start reuses what arrived and fetches only the rest.
  edit_response([&](Record& r) { r["download_url"] = "files/brellium_client_1.0.71.zip"; });
  const Traffic before = traffic(nginx_->access_log(), "/files/brellium_client_1.0.71.zip");
  const ProcessOutcome r = launch();
  expect_updated(r);
  const std::string log = log_text();
  const auto line = differential_line(log, "the interrupted download");
  ASSERT_TRUE(line) << log;
  const std::uint64_t fetched = line->fetched;
  // At least half of what had arrived is used again (chunks cut by a part's edge are not).
  EXPECT_LE(fetched, total - arrived / 2);
  EXPECT_EQ(traffic(nginx_->access_log(), "/files/brellium_client_1.0.71.zip").bytes - before.bytes, fetched);
}

TEST_F(DifferentialUpdate, SignedSiteCoversTheChunkMapDigest) {
  const std::string public_key = make_key_pair(tmp_.path() / "k.pub", tmp_.path() / "k.key");
  ASSERT_FALSE(public_key.empty());
  const std::vector<std::string> key{"--key", (tmp_.path() / "k.key").string()};
  publish("1.0.70", 0, key, public_key);
  publish("1.0.71", 2, key, public_key);
  install_old(true, public_key);

  // A response whose chunk map digest was changed after signing is refused whole.
  const std::string signed_response = slurp(response());
  edit_response([](Record& r) { r["chunk_map_sha256"] = std::string(64, 'a'); });
  ProcessOutcome r = launch();
  EXPECT_EQ(installed_version(), "1.0.70");
  EXPECT_NE(log_text().find("version response signature is invalid"), std::string::npos) << log_text();

  write_file(response(), signed_response);
  r = launch();
  expect_updated(r);
  EXPECT_NE(log_text().find("chunks reused from brellium_client_1.0.70.zip"), std::string::npos) << log_text();
}

}  // namespace
