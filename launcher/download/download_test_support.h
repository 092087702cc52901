// Shared set-up of the download tests: a temporary install root, a controlled search path, the
// progress texts as the window would get them, and pauses recorded instead of slept.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "launcher/base/install_paths.h"
#include "launcher/base/progress_sink.h"
#include "launcher/base/update_context.h"
#include "launcher/download/download_update.h"
#include "tests/support/search_path.h"
#include "tests/support/stepped_clock.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_env.h"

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

// The "set" texts, as the window would get them. With `throw_on_call` every call throws a value
// that is none of the failure kinds.
class ProgressTexts : public ProgressSink {
 public:
  void show_update_progress(const std::string&) override { check(); }
  void set_update_progress(const std::string& message) override {
    check();
    texts.push_back(message);
  }
  void close_update_progress() override { check(); }
  void keep_alive() override {
    if (on_keep_alive) on_keep_alive();
  }
  std::vector<std::string> texts;
  bool throw_on_call = false;
  // Called at each keep_alive (the long steps' call at least every KEEP_ALIVE_INTERVAL_MS).
  std::function<void()> on_keep_alive;

 private:
  void check() const {
    if (throw_on_call) throw 42;
  }
};

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tools = root.path() / "tools";
    std::filesystem::create_directories(tools);
    use_path(tools.string());  // empty: no transfer tool, the built-in client is used
  }
  void use_path(const std::string& path) { search_path_.set(path); }
  // Makes the real curl the transfer tool, alone on the search path.
  void use_real_curl() { std::filesystem::create_symlink("/usr/bin/curl", tools / "curl"); }
  std::string log_text() const { return slurp(paths.log_file); }
  // From now on the download's clock moves `step` seconds each time it services the window (every
  // wait does so at least every KEEP_ALIVE_INTERVAL_MS); a server paced on the clock
  // (ServeOptions::pace) has sent what is due when the download goes on.
  std::shared_ptr<SteppedClock> use_stepped_clock(double step) {
    auto clock = std::make_shared<SteppedClock>(step);
    env.clock = [clock] { return clock->now(); };
    progress_texts.on_keep_alive = [clock] { clock->step(); };
    return clock;
  }
  // What the tests hand to the download functions: this root, the recorded texts, the surroundings.
  UpdateContext context() { return {paths, RunMode::development, progress_texts, env}; }
  std::vector<std::string> files_in(const std::filesystem::path& dir) const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir root;
  InstallPaths paths = install_paths_at(root.path());
  std::filesystem::path tools;
  ProgressTexts progress_texts;
  std::vector<std::string>& progress = progress_texts.texts;
  // No clock of its own (the real one); pauses recorded instead of slept.
  TestEnv env;
  std::vector<double>& pauses = env.pauses;

 private:
  SearchPath search_path_;
};

}  // namespace brellium::testing
