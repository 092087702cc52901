/*
 * Loads the Tcl and Tk DLLs by trying candidate names in turn, looks up their exports, and derives
 * the script directory from where the loaded Tcl DLL actually lies.
 */
#include <windows.h>

#include <filesystem>
#include <system_error>

#include "launcher/base/text.h"
#include "launcher/tcl/tcl_library.h"

namespace brellium::tcl_library {

void* open(Which which, std::string& error) {
  // Searched beside the executable, in System32 and in added DLL directories only: never in the
  // current directory or along PATH.
  static const wchar_t* const tcl_names[] = {L"tcl86t.dll", L"tcl86.dll"};
  static const wchar_t* const tk_names[] = {L"tk86t.dll", L"tk86.dll"};
  DWORD first_error = 0;
  for (const wchar_t* name : which == Which::tcl ? tcl_names : tk_names) {
    if (HMODULE library = LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS)) {
      return reinterpret_cast<void*>(library);
    }
    // Keeps the error of the first name tried, because the message below names that DLL; a later
    // attempt would overwrite it.
    if (first_error == 0) first_error = GetLastError();
  }
  error = std::string(which == Which::tcl ? "tcl86t.dll" : "tk86t.dll") + ": cannot be loaded (error " +
          std::to_string(first_error) + ")";
  return nullptr;
}

std::string script_library_dir(void* tcl_library) {
  std::wstring dll(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(static_cast<HMODULE>(tcl_library), dll.data(), static_cast<DWORD>(dll.size()));
    if (n == 0) return std::string();
    // A count equal to the buffer size means the path was cut off, so a full 260-character buffer
    // grows to 520 and the call is repeated.
    if (n < dll.size()) {
      dll.resize(n);
      break;
    }
    dll.resize(dll.size() * 2);
  }
  std::filesystem::path dir = std::filesystem::path(dll).parent_path() / L"tcl" / L"tcl8.6";
  // With an error code the check does not throw: an unreadable directory counts as having no
  // init.tcl.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(dir / L"init.tcl", ec)) return std::string();
  return path_to_utf8(dir.generic_wstring());
}

void* symbol(void* library, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

}  // namespace brellium::tcl_library
