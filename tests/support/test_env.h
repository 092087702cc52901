// The one Env the tests use: the real surroundings, each part replaced when a test sets it (see
// launcher/base/env.h). Pauses are recorded and never slept unless `real_pauses` is set.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "launcher/base/env.h"

namespace brellium::testing {

class TestEnv : public EnvWrapper {
 public:
  using Hook = std::function<void(FileOperation operation, const std::filesystem::path& first,
                                  const std::filesystem::path& second)>;
  TestEnv() : EnvWrapper(Env::standard()) {}
  // An Env whose only change is a look at each file operation of an installation.
  explicit TestEnv(Hook hook) : TestEnv() { this->hook = std::move(hook); }

  double monotonic_seconds() override { return clock ? clock() : EnvWrapper::monotonic_seconds(); }
  std::int64_t unix_seconds() override { return unix_now ? *unix_now : EnvWrapper::unix_seconds(); }
  void sleep(std::chrono::milliseconds duration, const std::function<void()>& meanwhile) override {
    if (real_pauses) return EnvWrapper::sleep(duration, meanwhile);
    pauses.push_back(static_cast<double>(duration.count()) / 1000);
    if (on_pause) on_pause(duration);
  }
  std::uint64_t free_space(const std::filesystem::path& path) override {
    if (free_space_of) return free_space_of(path);
    return free ? free : EnvWrapper::free_space(path);
  }
  void before_file_operation(FileOperation operation, const std::filesystem::path& first,
                             const std::filesystem::path& second) override {
    if (hook) hook(operation, first, second);
  }
  Limits limits() override { return limit_values; }

  // The monotonic clock (empty: the real one) and the system clock (empty: the real one).
  std::function<double()> clock;
  std::optional<std::int64_t> unix_now;
  // Every pause in seconds, in order; `on_pause` (when set) is called with each instead of a wait.
  std::vector<double> pauses;
  std::function<void(std::chrono::milliseconds)> on_pause;
  bool real_pauses = false;
  // Free bytes everywhere (0: the file system's figure), or a figure per path when set.
  std::uint64_t free = 0;
  std::function<std::uint64_t(const std::filesystem::path&)> free_space_of;
  // Called before each file operation of an installation; it may throw, stop or kill the process.
  Hook hook;
  // The limits in force: the standard ones unless the test changes some.
  Limits limit_values;
};

}  // namespace brellium::testing
