// A progress sink for tests: records the calls an update makes, as the window would get them.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "launcher/base/progress_sink.h"

namespace brellium::testing {

class RecordedProgress : public ProgressSink {
 public:
  void show_update_progress(const std::string& message) override { record("show", message); }
  void set_update_progress(const std::string& message) override { record("set", message); }
  void close_update_progress() override { record("close", ""); }

  // The texts of the "set" calls, in order.
  std::vector<std::string> set_texts() const {
    std::vector<std::string> texts;
    for (const auto& [operation, text] : calls) {
      if (operation == "set") texts.push_back(text);
    }
    return texts;
  }

  // Every call as (operation, text): "show", "set" or "close" (with an empty text).
  std::vector<std::pair<std::string, std::string>> calls;
  // Runs first on every call; it may throw to make that call fail.
  std::function<void(const std::string& operation, const std::string& text)> before_call;

 private:
  void record(const char* operation, const std::string& text) {
    if (before_call) before_call(operation, text);
    calls.emplace_back(operation, text);
  }
};

}  // namespace brellium::testing
