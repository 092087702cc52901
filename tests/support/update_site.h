// Update packages and version responses for tests, made the way an administrator makes them.
#pragma once

#include <filesystem>
#include <string>

namespace brellium::testing {

// The Python the packaging tool and the tests' helper scripts run with.
inline const std::string kPython = "/usr/bin/python3";

struct Package {
  std::string zip_bytes;
  std::string sha256;
};

// Builds a package of `client_dir` into `out_dir` with tools/make_update_package.py.
Package make_package(const std::filesystem::path& client_dir, const std::filesystem::path& out_dir);

// A version response offering `version` at `url` with digest `sha`.
std::string version_response(const std::string& version, const std::string& url, const std::string& sha);

}  // namespace brellium::testing
