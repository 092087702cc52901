// A display for tests that need a real X server (Tk windows).
#pragma once

#include <string>

namespace brellium::testing {

// Makes sure DISPLAY names a working X server for this process. The first call starts a private
// Xvfb on a free display number (chosen by Xvfb itself, so parallel test processes never clash)
// and points DISPLAY at it; the server is stopped when the process ends. When Xvfb is not
// installed, an existing DISPLAY is used. Returns "" when a display is ready, otherwise the
// reason why not (for GTEST_SKIP).
std::string ensure_test_display();

}  // namespace brellium::testing
