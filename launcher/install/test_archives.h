// Test helpers of the installation tests: real ZIP archives written by Python's zipfile module
// (testdata/make_zip.py) and a listing of unpacked trees. Included by *_test.cpp files only.
#pragma once

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "launcher/base/json_record.h"

namespace brellium::testing {

inline std::string utf8_of(const std::filesystem::path& path) {
  std::u8string text = path.generic_u8string();
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

// Writes each archive of `archives` (file name -> members, see make_zip.py) into `dir`, all in
// one run of the interpreter.
inline void make_zips(const std::filesystem::path& dir, const Record& archives) {
  std::string command = std::string("python3 -I -S '") + BRELLIUM_SOURCE_DIR +
                        "/launcher/install/testdata/make_zip.py' '" + dir.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "w");
  if (!pipe) throw std::runtime_error("cannot run make_zip.py");
  std::string input = archives.dump();
  std::fwrite(input.data(), 1, input.size(), pipe);
  if (::pclose(pipe) != 0) throw std::runtime_error("make_zip.py failed");
}

// Every path below `dir`, relative, "/"-separated, directories with a trailing "/", sorted.
inline std::vector<std::string> list_tree(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string rel = utf8_of(it->path().lexically_relative(dir));
    if (it->symlink_status().type() == std::filesystem::file_type::directory) rel += "/";
    out.push_back(rel);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace brellium::testing
