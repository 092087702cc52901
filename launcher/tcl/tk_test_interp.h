// Test helper shared by the font policy and progress window tests: a Tcl interpreter with Tk on
// the test display.
#pragma once

#include <gtest/gtest.h>
#include <tcl.h>
#include <tk.h>

#include <string>

#include "tests/support/xvfb_display.h"

namespace brellium::testing {

// Skips the current test when no display can be had.
#define BRELLIUM_REQUIRE_DISPLAY()                                         \
  do {                                                                     \
    const std::string reason = ::brellium::testing::ensure_test_display(); \
    if (!reason.empty()) GTEST_SKIP() << "Tk test " << reason;             \
  } while (false)

// A fresh interpreter with Tcl and Tk initialised; nullptr (with a test failure) when Tk cannot
// start.
inline Tcl_Interp* new_tk_interp() {
  static bool found = false;
  if (!found) {
    Tcl_FindExecutable(nullptr);
    found = true;
  }
  Tcl_Interp* interp = Tcl_CreateInterp();
  if (Tcl_Init(interp) != TCL_OK || Tk_Init(interp) != TCL_OK) {
    ADD_FAILURE() << "Tk does not start: " << Tcl_GetStringResult(interp);
    Tcl_DeleteInterp(interp);
    return nullptr;
  }
  return interp;
}

}  // namespace brellium::testing
