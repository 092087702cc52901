// The Windows test program's main: runs the tests, or one role when started as
// "brellium_windows_tests --role NAME ARGS..." by a test.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/windows/self_process.h"

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--role") {
    std::vector<std::string> arguments(argv + 3, argv + argc);
    int status = brellium::windows_testing::run_role(argv[2], arguments);
    if (status < 0) std::fprintf(stderr, "unknown role %s\n", argv[2]);
    std::fflush(stdout);
    return status < 0 ? 125 : status;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
