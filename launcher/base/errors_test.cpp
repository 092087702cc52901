#include "launcher/base/errors.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace brellium {
namespace {

// Whatever a step throws, the handler gets a text to log: the failure's message, a library's
// what(), or a fixed text for something that is no exception at all.
TEST(CurrentFailureText, GivesTheMessageOfWhateverIsBeingHandled) {
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[] { throw NetworkError("HTTP Error 404: Not Found", 404); }, "HTTP Error 404: Not Found"},
      {[] { throw io_failure("remove", "/x", "Permission denied"); }, "cannot remove /x: Permission denied"},
      {[] { throw std::length_error("vector too long"); }, "vector too long"},
      {[] { throw 42; }, "unknown failure"},
  };
  for (const auto& [step, text] : cases) {
    try {
      step();
      ADD_FAILURE() << "no failure";
    } catch (...) {
      EXPECT_EQ(current_failure_text(), text);
    }
  }
}

}  // namespace
}  // namespace brellium
