// Text helpers every layer shares: ASCII letter case, surrounding white space and paths as UTF-8.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace brellium {

// `text` with the ASCII letters A-Z in lower case; every other byte unchanged.
std::string to_lower_ascii(std::string_view text);

// `text` without leading and trailing white space (space, tab, CR, LF, FF, VT).
std::string trim_space(std::string_view text);

// A path as UTF-8 text: converted from the wide path on Windows (never through the narrow code
// page, so a non-ASCII install root cannot fail), the path's own bytes elsewhere. The one way the
// launcher turns a path into text for messages, logs and records. Never throws.
std::string path_to_utf8(const std::filesystem::path& path);

// The path named by UTF-8 `text` (on Windows converted to the wide form, so Chinese names stay
// themselves).
std::filesystem::path path_from_utf8(std::string_view text);

}  // namespace brellium
