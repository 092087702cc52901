// UTF-8 <-> UTF-16 conversion for the Windows side. Included only by *_win.cpp files.
#pragma once

#include <string>
#include <string_view>

namespace brellium::platform {
std::wstring utf8_to_wide(const std::string& text);
std::string wide_to_utf8(const std::wstring& text);
// Quotes one argument so that the C runtime's command-line parser (CommandLineToArgvW rules)
// splits it back unchanged.
std::wstring quote_windows_argument(const std::wstring& arg);
// The system's message for a Win32 error code (GetLastError()) as UTF-8, without its final line
// break and with its inserts ("%1") filled with `subject` (fill_message_inserts); "error N" when
// the system has none. The one conversion of Win32 errors to text.
std::string windows_error_text(unsigned long code, std::string_view subject = "\u2026");
}  // namespace brellium::platform
