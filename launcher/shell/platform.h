// The launcher's one operating-system seam. Windows facilities (named mutex, message box,
// wide-character paths) live in platform_win.cpp; platform_posix.cpp does what the launcher
// does on other systems. <windows.h> never appears in a header.
#pragma once

#include <filesystem>
#include <string>

namespace brellium::platform {

// Full path of the running executable with links resolved. Throws IoError.
std::filesystem::path executable_path();

// Shows a blocking error notice (Windows: MessageBoxW, style MB_ICONERROR). Returns false when no
// notice box can be shown on this system, so the caller falls back to standard output.
bool show_notice_box(const std::string& title, const std::string& message);

// Result of creating the session-wide named mutex.
enum class MutexResult { created, already_exists, unavailable };
// Creates the named mutex (never owned; its existence is the lock). On systems other than
// Windows always `unavailable`. Throws IoError when the system library cannot be used.
MutexResult create_named_mutex(const std::string& name);

// True on Windows.
constexpr bool is_windows() {
#ifdef _WIN32
  return true;
#else
  return false;
#endif
}

// Value of an environment variable, or "" when unset.
std::string getenv_utf8(const char* name);

}  // namespace brellium::platform
