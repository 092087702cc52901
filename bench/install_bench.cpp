// Benchmark driver for the installation: runs one operation on the given paths.
//   install_bench extract PACKAGE.zip TARGET_DIR
//   install_bench install PACKAGE_ROOT INSTALL_ROOT VERSION
#include <cstdio>
#include <cstring>
#include <exception>

#include "launcher/base/env.h"
#include "launcher/install/install_package.h"
#include "launcher/install/package_extract.h"
#include "launcher/base/install_paths.h"

int main(int argc, char** argv) {
  using namespace brellium;
  try {
    if (argc == 4 && std::strcmp(argv[1], "extract") == 0) {
      safe_extract(argv[2], argv[3]);
      return 0;
    }
    if (argc == 5 && std::strcmp(argv[1], "install") == 0) {
      const InstallPaths paths = install_paths_at(argv[3]);
      install_package(argv[2], argv[4], InstallContext{paths, RunMode::development, Env::standard()});
      return 0;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "install_bench: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "usage: install_bench extract ZIP DIR | install PACKAGE_ROOT INSTALL_ROOT VERSION\n");
  return 2;
}
