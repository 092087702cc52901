// nginx on 127.0.0.1 serving an update site directory the way docs/update-server.md configures
// it: the version response per channel (api/app/version, api/app/version-<channel>) and its
// ".minisig" signature, the staged release's pair below api/app/staged/, packages as static
// files with byte ranges. The site's files are also
// served below "/no-ranges/" by a server that ignores byte ranges and below "/slow/" at 256 KiB/s
// per connection.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace brellium::testing {

class NginxSite {
 public:
  // Starts nginx for `site` (created when missing), with its files below `work`. Check `up()`.
  NginxSite(const std::filesystem::path& site, const std::filesystem::path& work);
  ~NginxSite();
  NginxSite(const NginxSite&) = delete;
  NginxSite& operator=(const NginxSite&) = delete;

  static bool available();
  bool up() const { return up_; }
  std::string base_url() const { return base_url_; }
  // The access log so far.
  std::string access_log() const;
  std::string error_log() const;

 private:
  std::filesystem::path work_;
  std::string base_url_;
  pid_t pid_ = -1;
  bool up_ = false;
};

}  // namespace brellium::testing
