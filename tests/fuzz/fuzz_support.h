// Shared bits of the fuzz targets: a property check that stops the fuzzer with a readable line.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace brellium::fuzz {

[[noreturn]] inline void property_failed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: property violated: %s\n", file, line, what);
  std::abort();
}

}  // namespace brellium::fuzz

#define FUZZ_CHECK(condition) \
  ((condition) ? static_cast<void>(0) : ::brellium::fuzz::property_failed(#condition, __FILE__, __LINE__))
