// Shared set-up of the download tests: a temporary install root, a controlled search path, the
// progress texts as the window would get them, and pauses recorded instead of slept.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "launcher/download/download_update.h"
#include "launcher/progress/update_progress.h"
#include "launcher/base/install_paths.h"
#include "tests/support/temp_dir.h"

namespace brellium::testing {

// Deterministic bytes, so a misplaced range shows up in the joined file.
inline std::string pattern_bytes(std::size_t size) {
  std::string s(size, '\0');
  std::uint32_t x = 2463534242u;
  for (std::size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x);
  }
  return s;
}

// Writes an executable shell script.
inline void write_script(const std::filesystem::path& path, const std::string& text) {
  write_file(path, text);
  ::chmod(path.c_str(), 0755);
}

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_install_root(root.path());
    const char* path = std::getenv("PATH");
    saved_path_ = path ? path : "";
    tools = root.path() / "tools";
    std::filesystem::create_directories(tools);
    use_path(tools.string());  // empty: no transfer tool, the built-in client is used
    set_progress_observer([this](const std::string& op, const std::string& text) {
      if (op == "set") progress.push_back(text);
    });
    set_download_timing({nullptr, [this](double s) { pauses.push_back(s); }});
  }
  void TearDown() override {
    set_progress_observer(nullptr);
    set_download_timing({});
    ::setenv("PATH", saved_path_.c_str(), 1);
  }
  void use_path(const std::string& path) { ::setenv("PATH", path.c_str(), 1); }
  // Makes the real curl the transfer tool, alone on the search path.
  void use_real_curl() {
    std::filesystem::create_symlink("/usr/bin/curl", tools / "curl");
  }
  std::string log_text() const { return slurp(install_paths().log_file); }
  std::vector<std::string> files_in(const std::filesystem::path& dir) const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir root;
  std::filesystem::path tools;
  std::vector<std::string> progress;
  std::vector<double> pauses;

 private:
  std::string saved_path_;
};

}  // namespace brellium::testing
