// Benchmark driver for the installation: runs one operation on the given paths.
//   install_bench extract PACKAGE.zip TARGET_DIR
//   install_bench install PACKAGE_ROOT INSTALL_ROOT VERSION
//   install_bench check-record INSTALL_ROOT   the start's check against the record of the last
//                                              installation, and the same files hashed instead
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "launcher/base/env.h"
#include "launcher/base/install_paths.h"
#include "launcher/download/sha256_file.h"
#include "launcher/install/install_package.h"
#include "launcher/install/install_record.h"
#include "launcher/install/package_extract.h"

int main(int argc, char** argv) {
  using namespace brellium;
  try {
    if (argc == 4 && std::strcmp(argv[1], "extract") == 0) {
      safe_extract(argv[2], argv[3]);
      return 0;
    }
    if (argc == 5 && std::strcmp(argv[1], "install") == 0) {
      const InstallPaths paths = install_paths_at(argv[3]);
      install_package(argv[2], argv[4], UpdateContext{paths, RunMode::development, no_progress(), Env::standard()});
      return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "check-record") == 0) {
      const InstallPaths paths = install_paths_at(argv[2]);
      const auto record = read_install_record(paths);
      if (!record) throw std::runtime_error("no install record");
      using Clock = std::chrono::steady_clock;
      constexpr int kRuns = 20;
      auto start = Clock::now();
      for (int i = 0; i < kRuns; ++i)
        if (first_lost_file(paths, *record)) throw std::runtime_error("the client does not match its record");
      const double sizes = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / kRuns;
      start = Clock::now();
      for (const auto& [path, size] : record->files) sha256_file(paths.root / path);
      const double digests = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      std::printf("%zu files: sizes %.2f ms per check, digests %.1f ms\n", record->files.size(), sizes, digests);
      return 0;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "install_bench: %s\n", e.what());
    return 1;
  }
  std::fprintf(
      stderr,
      "usage: install_bench extract ZIP DIR | install PACKAGE_ROOT INSTALL_ROOT VERSION | check-record INSTALL_ROOT\n");
  return 2;
}
