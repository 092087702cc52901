// Benchmark driver for the package download: runs one download path or the digest once.
//
//   download_bench parallel URL TARGET   ranged parallel download (curl tool if on PATH, else built-in)
//   download_bench whole URL TARGET      whole-file download with the built-in client
//   download_bench driver URL TARGET     the full download driver (probe, parallel or whole file)
//   download_bench sha256 FILE           prints the SHA-256 of FILE
//   download_bench differential URL TARGET MAP_URL MAP_SHA256 PACKAGE_SHA256
//                                        the download driver with a chunk map offered (the older
//                                        package lies in TARGET's directory)
//   download_bench chunks FILE           cuts FILE into content-defined chunks (as the launcher
//                                        indexes an older package) and prints their number
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include "launcher/base/env.h"
#include "launcher/base/install_paths.h"
#include "launcher/download/content_chunker.h"
#include "launcher/download/download_update.h"
#include "launcher/download/parallel_download.h"
#include "launcher/download/sha256_file.h"
#include "launcher/progress/update_progress.h"

int main(int argc, char** argv) {
  using namespace brellium;
  std::string mode = argc > 1 ? argv[1] : "";
  try {
    if (mode == "sha256" && argc == 3) {
      std::printf("%s\n", sha256_file(argv[2]).c_str());
      return 0;
    }
    if (mode == "chunks" && argc == 3) {
      std::printf("%zu\n", chunk_file(argv[2]).size());
      return 0;
    }
    if (mode == "differential" && argc == 7) {
      std::filesystem::path target = std::filesystem::absolute(argv[3]);
      const InstallPaths paths = install_paths_at(target.parent_path());
      UpdateProgress no_window(false, paths);
      const ChunkMapOffer offer{argv[4], argv[5], argv[6]};
      download_update({.urls = {argv[2]}, .target = target, .chunk_map = offer},
                      {paths, RunMode::development, no_window, Env::standard()});
      return 0;
    }
    if (argc != 4) {
      std::fprintf(stderr, "usage: download_bench parallel|whole|driver URL TARGET | sha256 FILE | chunks FILE\n");
      return 2;
    }
    std::filesystem::path target = std::filesystem::absolute(argv[3]);
    const InstallPaths paths = install_paths_at(target.parent_path());
    UpdateProgress no_window(false, paths);  // the progress texts go nowhere, as off Windows
    const UpdateContext context{paths, RunMode::development, no_window, Env::standard()};
    if (mode == "parallel") {
      if (!_parallel_download_update(argv[2], target, context)) {
        std::fprintf(stderr, "the server does not qualify for the parallel download\n");
        return 1;
      }
    } else if (mode == "whole") {
      _single_download_update(argv[2], target, context);
    } else if (mode == "driver") {
      download_update(std::string(argv[2]), target, context);
    } else {
      std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
      return 2;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
