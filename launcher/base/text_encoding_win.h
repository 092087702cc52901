// UTF-8 <-> UTF-16 conversion for the Windows side. Included only by *_win.cpp files.
#pragma once

#include <string>

namespace brellium::platform {
std::wstring utf8_to_wide(const std::string& text);
std::string wide_to_utf8(const std::wstring& text);
// Quotes one argument so that the C runtime's command-line parser (CommandLineToArgvW rules)
// splits it back unchanged.
std::wstring quote_windows_argument(const std::wstring& arg);
}  // namespace brellium::platform
