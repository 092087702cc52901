#include "launcher/download/differential_download.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <thread>

#include "launcher/download/chunk_map.h"
#include "launcher/download/download_limits.h"
#include "launcher/download/download_test_support.h"
#include "launcher/download/download_update.h"
#include "launcher/download/sha256_file.h"
#include "tests/support/fixture_server.h"

namespace brellium {
namespace {

namespace fs = std::filesystem;
using testing::DownloadTest;
using testing::FixtureServer;
using testing::pattern_bytes;
using testing::slurp;
using testing::write_file;

class DifferentialTest : public DownloadTest {
 protected:
  fs::path dir() const { return root.path() / ".launcher" / "downloads"; }
  fs::path target() const { return dir() / "brellium_client_1.2.0.zip"; }
  // Offers `bytes` as the new package with its chunk map; the old package is `old_bytes`.
  ChunkMapOffer offer(const std::string& bytes) {
    server.serve_bytes("/new.zip", bytes);
    ChunkMap map;
    map.package_size = bytes.size();
    map.package_sha256 = sha256_bytes(bytes.data(), bytes.size());
    map.chunks = chunk_bytes(bytes);
    // Serialized once, because the digest in the offer must cover exactly the bytes the server
    // hands out.
    const std::string map_bytes = serialize_chunk_map(map);
    server.serve_bytes("/new.zip.chunks", map_bytes);
    return {server.url("/new.zip.chunks"), digest_hex(sha256_bytes(map_bytes.data(), map_bytes.size())),
            digest_hex(map.package_sha256)};
  }
  std::size_t package_requests() const {
    std::size_t n = 0;
    // The exact path match keeps the chunk map's own request, to /new.zip.chunks, out of the
    // count.
    for (const auto& r : server.requests()) n += r.path == "/new.zip" ? 1 : 0;
    return n;
  }
  FixtureServer server;
};

TEST_F(DifferentialTest, RebuildsThePackageFromTheOldOneAndRangesOfWhatChanged) {
  const std::string old_bytes = pattern_bytes(6 << 20);
  std::string new_bytes = old_bytes;
  new_bytes.replace(2000000, 100000, pattern_bytes(300000).substr(200000));  // 100 KB rewritten
  new_bytes.insert(5000000, "a few inserted bytes");
  for (bool with_curl : {false, true}) {
    SCOPED_TRACE(with_curl ? "curl tool" : "built-in client");
    if (with_curl) use_real_curl();
    fs::remove_all(dir());
    write_file(dir() / "brellium_client_1.1.0.zip", old_bytes);
    const ChunkMapOffer o = offer(new_bytes);
    server.clear_requests();
    // The rebuild compared the whole digest with the map's (the offered one): not read again.
    EXPECT_TRUE(download_update({.urls = {server.url("/new.zip")}, .target = target(), .chunk_map = o}, context())
                    .sha256_checked);
    EXPECT_EQ(slurp(target()), new_bytes);
    std::smatch m;
    const std::string log = log_text();
    ASSERT_TRUE(std::regex_search(log, m,
                                  std::regex("Differential download: ([0-9]+) of 6291476 bytes fetched "
                                             "\\([0-9]+ chunks reused from brellium_client_1\\.1\\.0\\.zip\\)")))
        << log;
    EXPECT_GE(std::stoull(m[1].str()), 100000u);
    EXPECT_LE(std::stoull(m[1].str()), 100000u + 4 * CHUNK_MAX_SIZE);
    EXPECT_GE(package_requests(), 2u);  // two changed places, each a range of its own
    EXPECT_LE(package_requests(), 6u);
    EXPECT_EQ(files_in(dir()), (std::vector<std::string>{"brellium_client_1.1.0.zip", "brellium_client_1.2.0.zip"}));
    EXPECT_NE(progress.back().find("正在下载安装包（只下载变化的部分）："), std::string::npos) << progress.back();
    fs::remove(paths.log_file);
  }
}

TEST_F(DifferentialTest, LeftoversOfAnInterruptedDownloadAreReusedAndAFailureFallsBackInTheSameAttempt) {
  const std::string bytes = pattern_bytes(5 << 20);
  const ChunkMapOffer o = offer(bytes);
  fs::path temp = target();
  temp += ".part";
  // Parts 0-3 of the ranged plan had arrived, part 4 half; no older package.
  for (std::size_t i = 0; i < 4; ++i)
    write_file(temp.string() + ".part-0000" + std::to_string(i), bytes.substr(i * 524288, 524288));
  write_file(temp.string() + ".part-00004", bytes.substr(4 * 524288, 262144));
  download_update({.urls = {server.url("/new.zip")}, .target = target(), .chunk_map = o}, context());
  EXPECT_EQ(slurp(target()), bytes);
  EXPECT_NE(log_text().find("chunks reused from the interrupted download)"), std::string::npos) << log_text();
  // A chunk that runs from one part into the next is read from both: only the chunks that reach
  // past what arrived travel again.
  std::uint64_t lacking = 0;
  for (const ContentChunk& c : chunk_bytes(bytes)) lacking += c.offset + c.size > 4 * 524288 + 262144 ? c.size : 0;
  std::smatch fetched;
  const std::string resumed = log_text();
  ASSERT_TRUE(std::regex_search(resumed, fetched, std::regex("Differential download: ([0-9]+) of "))) << resumed;
  EXPECT_EQ(std::stoull(fetched[1].str()), lacking);
  EXPECT_EQ(files_in(dir()), (std::vector<std::string>{"brellium_client_1.2.0.zip"}));

  // A server whose ranges come back whole: the same attempt downloads in full, after one line.
  fs::remove(paths.log_file);
  fs::remove(target());
  write_file(dir() / "brellium_client_1.1.0.zip", bytes.substr(0, 3 << 20));
  testing::ServeOptions whole;
  whole.honour_ranges = false;
  server.serve_bytes("/new.zip", bytes, whole);
  EXPECT_FALSE(download_update({.urls = {server.url("/new.zip")}, .target = target(), .chunk_map = o}, context())
                   .sha256_checked);
  EXPECT_EQ(slurp(target()), bytes);
  const std::string log = log_text();
  EXPECT_NE(log.find("Differential download skipped: range request returned HTTP 200"), std::string::npos) << log;
  EXPECT_EQ(log.find("Download attempt 2"), std::string::npos) << log;
  EXPECT_TRUE(pauses.empty());
}

// Files at older-package names that cannot be the older release: sparse files of 20-100 GiB
// (indexing reads a file whole: 38-99 s each) and small unrelated ones, all newer than the real
// older package. The huge ones are never read, and the real package, nearest in size to the new
// one, is indexed first although three others are newer.
TEST_F(DifferentialTest, PlantedHugeFilesCostNothingAndTheLikeliestPackageIsIndexedFirst) {
  const std::string old_bytes = pattern_bytes(6 << 20);
  std::string new_bytes = old_bytes;
  new_bytes.insert(3000000, "a few inserted bytes");
  write_file(dir() / "brellium_client_1.1.0.zip", old_bytes);
  const auto older = fs::last_write_time(dir() / "brellium_client_1.1.0.zip") - std::chrono::hours(1);
  fs::last_write_time(dir() / "brellium_client_1.1.0.zip", older);
  for (const int gib : {20, 50, 100}) {
    const fs::path planted = dir() / ("brellium_client_9." + std::to_string(gib) + ".zip");
    write_file(planted, "");
    fs::resize_file(planted, static_cast<std::uintmax_t>(gib) << 30);
  }
  for (const char* name : {"brellium_client_0.1.zip", "brellium_client_0.2.zip", "brellium_client_0.3.zip"})
    write_file(dir() / name, pattern_bytes(4096).substr(1000));
  const ChunkMapOffer o = offer(new_bytes);
  download_update({.urls = {server.url("/new.zip")}, .target = target(), .chunk_map = o}, context());
  EXPECT_EQ(slurp(target()), new_bytes);
  const std::string log = log_text();
  EXPECT_NE(log.find(" chunks reused from brellium_client_1.1.0.zip)"), std::string::npos) << log;
  EXPECT_EQ(log.find("skipped"), std::string::npos) << log;
}

// A chunk map that its server drips, or never sends, ends within the transfer floor or the map's
// own time limit, logged, and the same attempt downloads in full (a 7.8 KB map at 2 B/s held the
// start for 65 min). The product's limits, on a clock that moves 2 s each time the download
// services its window, the server's pace kept on that clock (a paced body sends at least 1 KiB at
// a time, far below the floor's 120 KiB per window).
TEST_F(DifferentialTest, AChunkMapThatDripsEndsWithinItsBoundsAndTheFullDownloadFollows) {
  const auto clock = use_stepped_clock(2);
  const std::string bytes = pattern_bytes(1 << 20);
  const ChunkMapOffer good = offer(bytes);
  // Accepts and never answers (until the client gives up, at most a minute).
  server.route("/silent.chunks", [](const testing::FixtureRequest&, testing::FixtureConnection& conn) {
    for (int i = 0; i < 60000 && !conn.peer_gone(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  struct Case {
    const char* name;
    std::uint64_t map_size;
    std::uint64_t bytes_per_second;  // on the injected clock; 0: the server never answers
    const char* reason;              // the start of the logged reason
    double ends_by;                  // seconds on the injected clock, until the full download starts
  };
  // clang-format off: one case per line reads best
  const Case cases[] = {
      {"7.8 KB at 2 B/s", 7800, 2, "download slower than 4096 bytes/s for 30 s", 40},
      {"4 KB at 16 B/s", 4096, 16, "download slower than 4096 bytes/s for 30 s", 40},
      {"never answered", 0, 0, "download slower than 4096 bytes/s for 30 s", 40},
      {"1 MiB just above the floor", 1 << 20, 5000, "transfer not complete after 60 s", 70},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir());
    write_file(dir() / "brellium_client_1.1.0.zip", bytes.substr(0, 1 << 19));
    ChunkMapOffer o = good;
    if (c.bytes_per_second) {
      testing::ServeOptions drip;
      drip.bytes_per_second = c.bytes_per_second;
      drip.pace = clock;
      server.serve_bytes("/drip.chunks", pattern_bytes(c.map_size), drip);
      o.url = server.url("/drip.chunks");
    } else {
      o.url = server.url("/silent.chunks");
    }
    // The time the full download started: the first service after its first request.
    server.clear_requests();
    const double started = clock->now();
    double full_download_at = -1;
    progress_texts.on_keep_alive = [&] {
      if (full_download_at < 0 && !server.requests_for("/new.zip").empty()) full_download_at = clock->now();
      clock->step();
    };
    download_update({.urls = {server.url("/new.zip")}, .target = target(), .chunk_map = o}, context());
    const double map_took = full_download_at - started;
    EXPECT_EQ(slurp(target()), bytes);
    const std::string log = log_text();
    EXPECT_NE(log.find(std::string("Differential download skipped: chunk map cannot be fetched: ") + c.reason),
              std::string::npos)
        << log;
    EXPECT_LT(map_took, c.ends_by) << log;
    std::printf("[bounds] chunk map %s: full download started %.0f s after the start (injected clock)\n", c.name,
                map_took);
    fs::remove(paths.log_file);
  }
}

// The ranges of a differential download: two changes a few KB apart travel as one request
// (bridging the unchanged chunk between them costs less than a round trip), and one large change
// is spread over all the connections from the start rather than cut into 512 KiB parts.
TEST_F(DifferentialTest, NeighbouringChangesShareARangeAndALargeOneUsesEveryConnection) {
  const std::string old_bytes = pattern_bytes(6 << 20);
  struct Case {
    const char* name;
    std::vector<std::pair<std::size_t, std::size_t>> rewritten;  // offset, length (none: see below)
    std::size_t least_requests;
    std::size_t most_requests;
  };
  const Case cases[] = {
      // 48 changes, one every 40,000 bytes: 48 requests without bridging.
      {"changes 40 KB apart", {}, DOWNLOAD_PARALLEL_WORKERS, 24},
      {"2 MiB rewritten in one place", {{1000000, 2 << 20}}, DOWNLOAD_PARALLEL_WORKERS, DOWNLOAD_PARALLEL_WORKERS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir());
    std::string new_bytes = old_bytes;
    std::vector<std::pair<std::size_t, std::size_t>> rewritten = c.rewritten;
    if (rewritten.empty())
      for (std::size_t k = 0; k < 48; ++k) rewritten.push_back({1000000 + k * 40000, 100});
    for (const auto& [at, length] : rewritten)
      for (std::size_t k = at; k < at + length; ++k) new_bytes[k] = static_cast<char>(new_bytes[k] ^ 0x5a);
    write_file(dir() / "brellium_client_1.1.0.zip", old_bytes);
    const ChunkMapOffer o = offer(new_bytes);
    server.clear_requests();
    download_update({.urls = {server.url("/new.zip")}, .target = target(), .chunk_map = o}, context());
    EXPECT_EQ(slurp(target()), new_bytes);
    EXPECT_GE(package_requests(), c.least_requests) << log_text();
    EXPECT_LE(package_requests(), c.most_requests) << log_text();
  }
}

// An ordinary first update: no older package, no leftovers. Nothing is tried (the map is not even
// fetched), so the log says nothing of a differential download and the requests are a full one's.
TEST_F(DifferentialTest, NothingToBuildFromIsNotASkippedDownload) {
  const std::string bytes = pattern_bytes(3 << 20);
  const ChunkMapOffer o = offer(bytes);
  EXPECT_FALSE(prepare_differential_download(o, target(), context()));
  download_update({.urls = {server.url("/new.zip")}, .target = target(), .chunk_map = o}, context());
  EXPECT_EQ(slurp(target()), bytes);
  EXPECT_TRUE(server.requests_for("/new.zip.chunks").empty());
  EXPECT_EQ(log_text().find("Differential download"), std::string::npos) << log_text();
}

// An interrupted rebuild leaves the same chunks in two files (".part" and ".part-reuse" both begin
// at offset 0): each chunk is taken once, so the reuse file holds every chunk at its own offset.
TEST_F(DifferentialTest, ChunksLeftInTwoFilesAreTakenOnce) {
  const std::string bytes = pattern_bytes(3 << 20);
  const ChunkMapOffer o = offer(bytes);
  fs::path temp = target();
  temp += ".part";
  write_file(temp, bytes.substr(0, 1 << 20));
  write_file(temp.string() + ".part-reuse", bytes.substr(0, 1 << 20));
  const std::optional<DifferentialPlan> plan = prepare_differential_download(o, target(), context());
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->local.files.size(), 1u);
  const std::string reused = slurp(plan->local.files[0]);
  EXPECT_LE(reused.size(), std::size_t{1} << 20);
  EXPECT_TRUE(reused == bytes.substr(0, reused.size()));  // every chunk at its own offset
}

}  // namespace
}  // namespace brellium
