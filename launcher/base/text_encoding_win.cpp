/*
 * Converts text between UTF-8 and UTF-16 for Win32 calls, quotes command-line arguments and words
 * system error codes. Each conversion measures first and then fills a string of that size. Error
 * text is fetched as UTF-16 and goes through wide_to_utf8 before its inserts are filled.
 */
#define WIN32_LEAN_AND_MEAN
#include "launcher/base/text_encoding_win.h"

#include <windows.h>

#include "launcher/base/text.h"

namespace brellium::platform {

std::wstring utf8_to_wide(const std::string& text) {
  if (text.empty()) return std::wstring();
  // Without an output buffer the call only returns the length needed. The input size is explicit,
  // so n counts no terminator.
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string wide_to_utf8(const std::wstring& text) {
  if (text.empty()) return std::string();
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring quote_windows_argument(const std::wstring& arg) {
  // Backslashes alone need no quotes, being special only before a quotation mark; an empty
  // argument becomes "" so that it is not lost.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quotation mark are doubled and the mark escaped; others stay.
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

std::string windows_error_text(unsigned long code, std::string_view subject) {
  wchar_t* buffer = nullptr;
  // No insert arguments are passed, so %1 must stay in the text for fill_message_inserts. The
  // system allocates the buffer, which LocalFree releases after the copy.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = n && buffer ? std::wstring(buffer, n) : L"error " + std::to_wstring(code);
  if (buffer) LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) text.pop_back();
  return fill_message_inserts(wide_to_utf8(text), subject);
}

}  // namespace brellium::platform
