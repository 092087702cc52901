// Windows side of the platform seam. Win32 errors are turned into IoError here and nowhere else.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <string>
#include <vector>

#include "launcher/shell/errors.h"
#include "launcher/shell/platform.h"
#include "launcher/shell/text_encoding_win.h"

namespace brellium::platform {

namespace {
IoError win32_error(const char* what, DWORD code) {
  return IoError(std::string(what) + " failed with Windows error " + std::to_string(code));
}
}  // namespace

std::filesystem::path executable_path() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) throw win32_error("GetModuleFileNameW", GetLastError());
    if (n < buffer.size()) {
      std::filesystem::path p(std::wstring(buffer.data(), n));
      std::error_code ec;
      auto resolved = std::filesystem::canonical(p, ec);
      return ec ? p : resolved;
    }
    buffer.resize(buffer.size() * 2);
  }
}

bool show_notice_box(const std::string& title, const std::string& message) {
  HMODULE user32 = LoadLibraryW(L"user32.dll");
  if (!user32) return false;
  using MessageBoxWFn = int(WINAPI*)(HWND, LPCWSTR, LPCWSTR, UINT);
  auto fn = reinterpret_cast<MessageBoxWFn>(GetProcAddress(user32, "MessageBoxW"));
  if (!fn) return false;
  std::wstring wtitle = utf8_to_wide(title);
  std::wstring wmessage = utf8_to_wide(message);
  int rc = fn(nullptr, wmessage.c_str(), wtitle.c_str(), MB_ICONERROR);  // style 16
  // The return value is not examined beyond telling whether a box could be shown at all.
  return rc != 0;
}

MutexResult create_named_mutex(const std::string& name) {
  std::wstring wname = utf8_to_wide(name);
  HANDLE h = CreateMutexW(nullptr, FALSE, wname.c_str());
  if (h == nullptr) return MutexResult::unavailable;
  if (GetLastError() == ERROR_ALREADY_EXISTS) return MutexResult::already_exists;  // 183
  // The handle is kept open for the rest of the process; the system releases it at exit.
  return MutexResult::created;
}

std::string getenv_utf8(const char* name) {
  std::wstring wname = utf8_to_wide(name);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return std::string();
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  value.resize(n);
  return wide_to_utf8(value);
}

}  // namespace brellium::platform
