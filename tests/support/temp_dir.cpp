/*
 * Gives a test its own directory and whole-file reads and writes. Making the directory and writing
 * a file throw on failure, so a test does not go on with a broken setup, while clean-up ignores
 * errors and reading answers a file it cannot open with an empty string.
 */
#include "tests/support/temp_dir.h"

#include <stdlib.h>

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace brellium::testing {

TempDir::TempDir() {
#ifdef _WIN32
  // No mkdtemp on Windows: try random names until one can be created.
  std::random_device seed;
  std::mt19937_64 rng(seed());
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate =
        std::filesystem::temp_directory_path() / ("brellium-test-" + std::to_string(rng() % 1000000000000ULL));
    std::error_code ec;
    // An existing name gives false without an error and a real failure goes to `ec`, so both just
    // lead to the next random name.
    if (std::filesystem::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary directory");
#else
  std::string tmpl = (std::filesystem::temp_directory_path() / "brellium-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so the string has to be writable and afterwards
  // holds the name of the directory it made.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
#endif
}

TempDir::~TempDir() {
  std::error_code ec;
  // The overload with an error code does not report a failed removal by throwing, which would end
  // the process if it left a destructor.
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::string();
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace brellium::testing
