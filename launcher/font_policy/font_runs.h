// The font policy of the application: every character of a text is either Chinese (KaiTi) or
// Western (Times New Roman). This part is free of any toolkit so every build can use it; the Tk
// set-up lives in font_policy_tk.h.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace brellium {

// Family for Chinese text (the Chinese name of KaiTi).
inline constexpr std::string_view FONT_FAMILY = "楷体";
// Names under which the Chinese family may be installed, in order of preference.
inline constexpr std::array<std::string_view, 2> FONT_ALIASES = {"楷体", "KaiTi"};
// Family for Latin letters, digits and units.
inline constexpr std::string_view LATIN_FONT = "Times New Roman";
// Font-family lists for CSS and SVG (not used by the launcher itself).
inline constexpr std::string_view FONT_CSS = "\"Times New Roman\", \"KaiTi\", \"楷体\", serif";
inline constexpr std::string_view FONT_SVG = "Times New Roman, KaiTi, 楷体, serif";

// A maximal stretch of characters of one family. `text` is never empty.
struct FontRun {
  std::string family;
  std::string text;
  bool operator==(const FontRun&) const = default;
};

// True when the code point counts as Chinese: U+2E80-U+9FFF, U+F900-U+FAFF, U+FE30-U+FE4F,
// U+20000-U+323AF and the twelve full-width marks "，．：；！？（）［］｛｝".
bool is_chinese_code_point(char32_t code_point);

// Splits UTF-8 text into runs of FONT_FAMILY (Chinese) and LATIN_FONT (everything else).
// Concatenating the runs' texts gives `utf8` back byte for byte; an empty text gives no runs.
// Bytes that are not valid UTF-8 are kept, each as one Western character. Surrogate pairs
// encoded as two three-byte sequences (the form Tcl 8.6 uses inside its strings) count as the
// one supplementary character they stand for.
std::vector<FontRun> font_runs(std::string_view utf8);

}  // namespace brellium
