// Update packages and version responses for tests, made the way an administrator makes them:
// with the publisher tool, brellium_publish.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/run_process.h"

namespace brellium::testing {

// The Python the tests' helper scripts run with.
inline const std::string kPython = "/usr/bin/python3";

struct Package {
  std::string zip_bytes;
  std::string sha256;
};

// The publisher tool of this build.
std::string publisher_path();

// Runs brellium_publish with `args`.
ProcessOutcome run_publisher(const std::vector<std::string>& args);

// The tool's output with its wrapped lines joined again (a line break and the spaces after it
// read as one space), so that a test can look for a whole sentence.
inline std::string unwrapped(const std::string& output) {
  std::string text;
  for (std::size_t i = 0; i < output.size(); ++i) {
    if (output[i] != '\n') {
      text += output[i];
      continue;
    }
    std::size_t next = i + 1;
    while (next < output.size() && output[next] == ' ') ++next;
    text += next > i + 1 ? ' ' : '\n';
    i = next - 1;
  }
  return text;
}

// A key pair made with `brellium_publish keygen` at `public_file` and `secret_file` (with
// `freshness`, a freshness key: keygen --freshness); returns the public key's base64 line, what a
// client's update.public_key (or update.freshness_key) names ("" when the tool failed).
std::string make_key_pair(const std::filesystem::path& public_file, const std::filesystem::path& secret_file,
                          bool freshness = false);

// The base64 line of a public key file.
std::string public_key_line(const std::filesystem::path& public_file);

// Packs `client_dir` onto a fresh update site `out_dir` with `brellium_publish pack` (unsigned
// unless `extra_args` name a key) and returns the package and its digest.
Package make_package(const std::filesystem::path& client_dir, const std::filesystem::path& out_dir,
                     const std::vector<std::string>& extra_args = {});

// A package of `client_dir` zipped as it is, without the publisher's checks: what a careless or
// hostile server could offer (for example a version text the publisher refuses).
Package make_unchecked_package(const std::filesystem::path& client_dir, const std::filesystem::path& out_dir);

// A version response offering `version` at `url` with digest `sha`.
std::string version_response(const std::string& version, const std::string& url, const std::string& sha);

// A small client in `dir`: version.json (channel "stable", `ui_engine` unless empty, the update
// server `server_url`), the application package and a run_app.py that prints "client running
// <version>" (read through the application package, so a stale package would show) and exits with
// APP_EXIT_STATUS when set.
void make_client(const std::filesystem::path& dir, const std::string& version, const std::string& server_url,
                 const std::string& ui_engine = "html");

// A ZIP file written by Python's zipfile at `out` holding `members` (name, data) as given, with no
// safety checks; returns its bytes.
std::string python_zip(const std::filesystem::path& out,
                       const std::vector<std::pair<std::string, std::string>>& members);

// The SHA-256 of `file` as sha256sum prints it.
std::string sha256_hex(const std::filesystem::path& file);

// The version in the install root's version.json.
std::string installed_version(const std::filesystem::path& root);

// How the tests start a launcher: in `cwd`, with `env` set and every other update switch removed.
inline ProcessOptions launcher_options(std::map<std::string, std::optional<std::string>> env,
                                       const std::filesystem::path& cwd) {
  ProcessOptions o;
  o.env = std::move(env);
  for (const char* k : {"BRELLIUM_LAUNCHER_CHECK_ONLY", "BRELLIUM_LAUNCHER_DISABLE_PREFLIGHT_UPDATE",
                        "BRELLIUM_LAUNCHER_UPDATE_BEFORE_RUN", "BRELLIUM_LAUNCHER_SKIP_POST_RUN_UPDATE"})
    o.env.emplace(k, std::nullopt);
  o.cwd = cwd;
  o.timeout = std::chrono::seconds(120);
  return o;
}

}  // namespace brellium::testing
