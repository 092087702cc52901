// Surroundings the tests share: the real ones with one part replaced (see launcher/base/env.h).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "launcher/base/env.h"

namespace brellium::testing {

// Pauses recorded (in seconds) instead of slept, and the limits a test sets in `limit_values`; everything
// else real.
class NoPauseEnv : public EnvWrapper {
 public:
  NoPauseEnv() : EnvWrapper(Env::standard()) {}
  void sleep(std::chrono::milliseconds duration, const std::function<void()>&) override {
    pauses.push_back(static_cast<double>(duration.count()) / 1000);
  }
  Limits limits() override { return limit_values; }
  std::vector<double> pauses;
  Limits limit_values;
};

// Each file operation of an installation goes to `hook` first (when set), which may throw, stop or
// kill the process; everything else real.
class FileHookEnv : public EnvWrapper {
 public:
  using Hook = std::function<void(FileOperation operation, const std::filesystem::path& first,
                                  const std::filesystem::path& second)>;
  FileHookEnv(Hook hook = {}) : EnvWrapper(Env::standard()), hook(std::move(hook)) {}
  void before_file_operation(FileOperation operation, const std::filesystem::path& first,
                             const std::filesystem::path& second) override {
    if (hook) hook(operation, first, second);
  }
  Hook hook;
};

}  // namespace brellium::testing
