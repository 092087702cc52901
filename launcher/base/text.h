// Text helpers every layer shares: ASCII letter case, surrounding white space and paths as UTF-8.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace brellium {

// `text` with the ASCII letters A-Z in lower case; every other byte unchanged.
std::string to_lower_ascii(std::string_view text);

// True for the code points that Python's str.isspace() and str.strip() take as white space:
// U+0009..U+000D, U+001C..U+001F, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F and U+3000.
bool is_white_space(char32_t code_point);

// Surrounding white space removed from UTF-8 text, as Python's str.strip() does: the text is
// decoded as UTF-8 and leading and trailing white space characters (is_white_space) go. A byte
// that is not part of a valid UTF-8 sequence is never white space and stops the trimming.
std::string trim_space(std::string_view text);

// The same for text whose bytes are Latin-1 characters (HTTP header values, which Python's HTTP
// client decodes as ISO-8859-1): the bytes 0x09..0x0D, 0x1C..0x20, 0x85 and 0xA0 are white space.
std::string_view trim_space_latin1(std::string_view text);

// A system message with its insert sequences ("%1" to "%99", each possibly followed by a
// "!format!") replaced by `subject`, so no placeholder reaches a log or a notice. Windows keeps
// such inserts in the texts of some errors ("%1 is not a valid Win32 application."); "%%" and
// every other "%" stay as they are.
std::string fill_message_inserts(std::string_view message, std::string_view subject);

// A path as UTF-8 text: converted from the wide path on Windows (never through the narrow code
// page, so a non-ASCII install root cannot fail), the path's own bytes elsewhere. The one way the
// launcher turns a path into text for messages, logs and records. Never throws.
std::string path_to_utf8(const std::filesystem::path& path);

// The path named by UTF-8 `text` (on Windows converted to the wide form, so Chinese names stay
// themselves).
std::filesystem::path path_from_utf8(std::string_view text);

}  // namespace brellium
