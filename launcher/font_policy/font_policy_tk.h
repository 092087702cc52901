// The font policy applied to a Tk 8.6 interpreter: named fonts, option database and themed style
// of one root window, and a read-only text area that shows a Tk string variable with every run
// of the text in its own family.
#pragma once

#include <tcl.h>

#include <string>

namespace brellium {

// Sets the fonts of the Tk root window `root` (normally "."): every named font gets the selected
// Chinese family (the first of FONT_ALIASES that is installed, FONT_FAMILY when none is), except
// TkFixedFont which gets LATIN_FONT; sizes and weights stay. (selected family, 11) becomes the
// option-database "*Font" and the font of the themed root style ".". Returns whether the
// selected family and LATIN_FONT are both installed. Throws LauncherError on a Tk failure.
bool configure_tk_fonts(Tcl_Interp* interp, const std::string& root = ".");

// Creates a read-only text widget in `parent` that shows the global Tcl variable `variable`,
// Chinese runs with the tag "chinese" (FONT_FAMILY, size) and the others with "western"
// (LATIN_FONT, size), refreshed after every write of the variable. The write trace is removed
// when the widget itself is destroyed. Returns the widget's path; the caller places it. Throws
// LauncherError on a Tk failure.
std::string mixed_tk_label(Tcl_Interp* interp, const std::string& parent, const std::string& variable, int size = 10,
                           const std::string& background = "white", const std::string& foreground = "black",
                           int height = 2);

}  // namespace brellium
