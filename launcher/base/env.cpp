/*
 * Implements the real Env on the steady clock, the system clock, thread sleeps and the file
 * system, and hands it out as one shared object.
 */
#include "launcher/base/env.h"

#include <algorithm>
#include <ctime>
#include <thread>

#include "launcher/base/file_system.h"

namespace brellium {

namespace {

// How often a pause calls its `meanwhile`: a progress window's keep-alive interval.
constexpr std::chrono::milliseconds SLICE{50};

class StandardEnv : public Env {
 public:
  double monotonic_seconds() override {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }
  std::int64_t unix_seconds() override { return static_cast<std::int64_t>(std::time(nullptr)); }
  void sleep(std::chrono::milliseconds duration, const std::function<void()>& meanwhile) override {
    if (!meanwhile) return std::this_thread::sleep_for(duration);
    using Clock = std::chrono::steady_clock;
    // The end is fixed once, so time spent in `meanwhile` counts towards the pause instead of
    // lengthening it.
    const Clock::time_point end = Clock::now() + duration;
    for (Clock::time_point now = Clock::now(); now < end; now = Clock::now()) {
      // The last slice is cut to what remains: 120 ms sleeps about 50, 50 and 20.
      std::this_thread::sleep_for(std::min<Clock::duration>(end - now, SLICE));
      meanwhile();
    }
  }
  // Unqualified, the name would find this member and recurse without end.
  std::uint64_t free_space(const std::filesystem::path& path) override { return brellium::free_space(path); }
  void before_file_operation(FileOperation, const std::filesystem::path&, const std::filesystem::path&) override {}
  Limits limits() override { return {}; }
};

}  // namespace

std::string_view file_operation_name(FileOperation operation) {
  switch (operation) {
    case FileOperation::copy: return "copy";
    case FileOperation::rename: return "rename";
    case FileOperation::remove: return "remove";
  }
  return "";
}

Env& Env::standard() {
  // Built on the first call, which the language makes safe when several threads arrive at once.
  static StandardEnv env;
  return env;
}

}  // namespace brellium
