// brellium_publish: the administrator's tool for the update site. One file per command
// (keygen.cpp, pack.cpp, resign.cpp, verify.cpp), the pieces they share (site_files.cpp,
// package_zip.cpp) and a thin main.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "launcher/signing/signing_crypto.h"

namespace brellium::publisher {

namespace fs = std::filesystem;

// A refusal or a failure: printed as "brellium_publish: <text>", exit status 2.
// A work directory removed, with everything in it, when the command ends.
struct TempDirectory {
  fs::path path;
  ~TempDirectory() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

class PublishError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The command line after the command name: positional arguments, and options given as
// "--name value" (repeatable) or as flags ("--name" alone, for the names in `flags`).
struct Arguments {
  std::vector<std::string> positional;
  std::map<std::string, std::vector<std::string>> options;

  bool has(const std::string& name) const { return options.count(name) != 0; }
  std::optional<std::string> value(const std::string& name) const;  // the last one given
  std::vector<std::string> values(const std::string& name) const;
};
// Throws PublishError for an option outside `known` or a value option without its value.
Arguments parse_arguments(const std::vector<std::string>& args, const std::vector<std::string>& value_options,
                          const std::vector<std::string>& flags);

int run_keygen(const std::vector<std::string>& args);
int run_pack(const std::vector<std::string>& args);
int run_resign(const std::vector<std::string>& args);
int run_verify(const std::vector<std::string>& args);

// --- shared by the commands ------------------------------------------------------------------

// The password of --password-file (its first line), or nothing when the option is absent.
std::optional<std::string> password_from(const Arguments& arguments);

// Reads and unlocks a minisign secret key file.
MinisignKeyPair load_secret_key(const fs::path& file, const std::optional<std::string>& password);

// Where the site keeps a channel's version response: SITE/api/app/version for "stable",
// SITE/api/app/version-<channel> for any other channel; its signature lies beside it with
// ".minisig" appended. PublishError for a channel name outside [A-Za-z0-9._-].
fs::path response_path(const fs::path& site, const std::string& channel);
fs::path signature_path_for(const fs::path& response);

// The signature file text of `response_bytes`, signed now (or at `signed_at`) and valid for
// `expires_days` days.
std::string sign_response(const MinisignKeyPair& key, const std::string& response_bytes, const std::string& channel,
                          std::int64_t signed_at, std::int64_t expires_days);

// Writes `bytes` to `path` (created with its directory) through a temporary name beside it.
void write_file_atomically(const fs::path& path, const std::string& bytes);

// Writes a ZIP archive of the client tree `client_dir` (its items at the archive's top level,
// names flagged as UTF-8, deflate, entries in name order, every member with one fixed time, so an
// unchanged file gives a byte-identical member record in every release; "__pycache__",
// ".launcher" and "*.pyc" left out).
void write_package_zip(const fs::path& client_dir, const fs::path& zip_path);

// The current Unix time in seconds.
std::int64_t unix_now();

}  // namespace brellium::publisher
