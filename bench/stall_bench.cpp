// Benchmark: how long servers that make no real progress hold a package download (and so the
// start of the application), and that a slow but working network still completes. Each row runs
// the download driver against the loopback fixture server and prints the longest wait, the
// package bytes received and the requests the server saw.
//
//   stall_bench [SCALE] [SLOW_KIB]
//     SCALE     divides the time limits (floor window 30 s, no-progress budget 120 s, probe
//               limit 15 s, read limit 180 s); 1 (default) measures the product's limits.
//     SLOW_KIB  size of the package fetched at 50 KiB/s (default 2048).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "launcher/base/env.h"
#include "launcher/base/install_paths.h"
#include "launcher/download/download_limits.h"
#include "launcher/download/download_update.h"
#include "launcher/download/transfer_meter.h"
#include "launcher/progress/update_progress.h"
#include "tests/support/fixture_server.h"

namespace {

using namespace brellium;
using brellium::testing::FixtureConnection;
using brellium::testing::FixtureRequest;
using brellium::testing::FixtureServer;
using brellium::testing::ServeOptions;

struct Row {
  std::string name;
  std::vector<std::string> paths;
};

std::string bytes_of(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 2654435761u) >> 13);
  return s;
}

// The download's time limits divided by `scale`; the pauses between attempts (2 s and 4 s) are
// not part of the figures and take no time.
class ScaledEnv : public EnvWrapper {
 public:
  explicit ScaledEnv(double scale) : EnvWrapper(Env::standard()), scale_(scale) {}
  void sleep(std::chrono::milliseconds, const std::function<void()>&) override {}
  Limits limits() override {
    Limits limits;
    limits.floor_window_seconds /= scale_;
    limits.idle_budget_seconds /= scale_;
    limits.probe_timeout_seconds = std::max(1, static_cast<int>(limits.probe_timeout_seconds / scale_));
    limits.read_timeout_seconds = std::max(1, static_cast<int>(limits.read_timeout_seconds / scale_));
    return limits;
  }

 private:
  double scale_;
};

}  // namespace

int main(int argc, char** argv) {
  const double scale = argc > 1 ? std::atof(argv[1]) : 1.0;
  const std::size_t slow_kib = argc > 2 ? static_cast<std::size_t>(std::atol(argv[2])) : 2048;
  if (scale <= 0 || slow_kib == 0) {
    std::fprintf(stderr, "usage: stall_bench [SCALE] [SLOW_KIB]\n");
    return 2;
  }
  FixtureServer server;
  const std::string small = bytes_of(256 * 1024);
  const std::string large = bytes_of(8 * 1024 * 1024);
  const std::string slow_body = bytes_of(slow_kib * 1024);
  std::atomic<bool> ending{false};
  server.route("/silent.zip", [&](const FixtureRequest&, FixtureConnection&) {
    // Accepts and never answers (until the benchmark ends).
    while (!ending) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  });
  ServeOptions drip;
  drip.accept_ranges = "";
  drip.bytes_per_second = 2;
  server.serve_bytes("/drip.zip", small, drip);
  ServeOptions ranged_drip;
  ranged_drip.bytes_per_second = 2;
  server.serve_bytes("/ranged_drip.zip", large, ranged_drip);
  ServeOptions slow;
  slow.accept_ranges = "";
  slow.bytes_per_second = 50 * 1024;
  server.serve_bytes("/slow.zip", slow_body, slow);

  const std::vector<Row> rows = {
      {"accepts, never answers", {"/silent.zip"}},
      {"accepts, never answers", std::vector<std::string>(2, "/silent.zip")},
      {"accepts, never answers", std::vector<std::string>(8, "/silent.zip")},
      {"drip 2 B/s, whole file", {"/drip.zip", "/drip.zip"}},
      {"drip 2 B/s per range, built-in ranges", {"/ranged_drip.zip", "/ranged_drip.zip"}},
      {"50 KiB/s, " + std::to_string(slow_kib) + " KiB whole file", {"/slow.zip"}},
  };
  std::printf("time limits divided by %g (floor %d B/s over %.1f s, budget %.1f s)\n\n", scale,
              static_cast<int>(DOWNLOAD_FLOOR_BYTES_PER_SECOND), DOWNLOAD_FLOOR_WINDOW_SECONDS / scale,
              DOWNLOAD_NO_PROGRESS_BUDGET_SECONDS / scale);
  std::printf("| Server | Addresses | Outcome | Longest wait (s) | Package bytes received | Requests |\n");
  std::printf("|---|---|---|---|---|---|\n");
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "stall_bench";
  for (const Row& row : rows) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const InstallPaths paths = install_paths_at(dir);
    UpdateProgress none(false, paths);  // no window, as off Windows
    ScaledEnv env(scale);
    const UpdateContext context{paths, RunMode::development, none, env};
    TransferMeter meter(env);
    std::vector<std::string> urls;
    for (const auto& p : row.paths) urls.push_back(server.url(p));
    server.clear_requests();
    std::string outcome = "completed";
    const auto start = std::chrono::steady_clock::now();
    try {
      download_update({.urls = urls, .target = dir / "brellium_client_1.0.70.zip"}, context, &meter);
    } catch (const std::exception& e) {
      outcome = std::string("failed: ") + e.what();
      if (outcome.size() > 70) outcome = outcome.substr(0, 70) + "…";
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("| %s | %zu | %s | %.1f | %llu | %zu |\n", row.name.c_str(), urls.size(), outcome.c_str(), seconds,
                static_cast<unsigned long long>(meter.received_total()), server.requests().size());
    std::fflush(stdout);
  }
  ending = true;
  std::filesystem::remove_all(dir);
  return 0;
}
