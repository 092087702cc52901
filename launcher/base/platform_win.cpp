// Windows side of the platform seam. Win32 errors are turned into IoError here and nowhere else.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include "launcher/base/errors.h"
#include "launcher/base/platform.h"
#include "launcher/base/text.h"
#include "launcher/base/text_encoding_win.h"

namespace brellium::platform {

namespace {
IoError win32_error(const char* what, DWORD code) {
  return IoError(std::string(what) + " failed with Windows error " + std::to_string(code));
}

// The handle of a file the launcher reads or writes as a regular file: anything but a disk file
// (a named pipe or a device reached through a link, such as NUL or a console) is closed and
// refused, "cannot <verb> <path>: not a regular file". A failed open: the system's reason.
HANDLE checked_regular(HANDLE h, std::string_view verb, const std::filesystem::path& path) {
  if (h == INVALID_HANDLE_VALUE) throw io_failure(verb, path, windows_error_text(GetLastError()));
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    CloseHandle(h);
    throw io_failure(verb, path, "not a regular file");
  }
  return h;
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

bool is_loaded_module(const std::filesystem::path& path) {
  HMODULE module = nullptr;
  return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            std::filesystem::path(path).make_preferred().c_str(), &module) != 0;
}

bool show_notice_box(const std::string& title, const std::string& message) {
  HMODULE user32 = LoadLibraryW(L"user32.dll");
  if (!user32) return false;
  using MessageBoxWFn = int(WINAPI*)(HWND, LPCWSTR, LPCWSTR, UINT);
  auto fn = reinterpret_cast<MessageBoxWFn>(reinterpret_cast<void*>(GetProcAddress(user32, "MessageBoxW")));
  if (!fn) return false;
  std::wstring wtitle = utf8_to_wide(title);
  std::wstring wmessage = utf8_to_wide(message);
  int rc = fn(nullptr, wmessage.c_str(), wtitle.c_str(), MB_ICONERROR);  // style 16
  // The button pressed does not matter; the result only tells whether a box was shown at all.
  // A box that was shown returns a button id (IDOK = 1). Without a display MessageBoxW fails: it
  // returns 0, or -1 under wine when its dialog cannot be created, and the notice must then go
  // to standard output instead of being lost.
  return rc > 0;
}

NamedMutex create_named_mutex(const std::string& name) {
  std::wstring wname = utf8_to_wide(name);
  HANDLE h = CreateMutexW(nullptr, FALSE, wname.c_str());
  DWORD error = GetLastError();
  if (h == nullptr) throw win32_error("CreateMutexW", error);
  // The handle is kept open for the rest of the process; the system releases it at exit.
  if (error == ERROR_ALREADY_EXISTS) return {MutexResult::already_exists, h};  // 183
  return {MutexResult::created, h};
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

std::vector<std::string> command_line(int argc, char** argv) {
  std::vector<std::string> args;
  int n = 0;
  LPWSTR* wargv = CommandLineToArgvW(GetCommandLineW(), &n);
  if (wargv) {
    for (int i = 0; i < n; ++i) args.push_back(wide_to_utf8(wargv[i]));
    LocalFree(wargv);
    return args;
  }
  for (int i = 0; i < argc && argv && argv[i]; ++i) args.emplace_back(argv[i]);
  return args;
}

std::optional<std::filesystem::path> find_program_on_path(const std::string& name) {
  if (name.empty() || name.find_first_of("/\\") != std::string::npos) return std::nullopt;
  std::wstring dirs = utf8_to_wide(getenv_utf8("PATH"));
  std::wstring file = utf8_to_wide(name) + L".exe";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(L';', start);
    std::wstring dir = dirs.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
    if (!dir.empty()) {
      if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') dir = dir.substr(1, dir.size() - 2);
      std::filesystem::path candidate = std::filesystem::path(dir) / file;
      DWORD attrs = GetFileAttributesW(candidate.c_str());
      if (attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY)) return candidate;
    }
    if (end == std::wstring::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

FileLock::~FileLock() {
  if (handle_ != kNone) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

FileLock::FileLock(FileLock&& other) noexcept : handle_(other.handle_) { other.handle_ = kNone; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (handle_ != kNone) CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = other.handle_;
    other.handle_ = kNone;
  }
  return *this;
}

bool FileLock::refresh() const {
  if (handle_ == kNone) return false;
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  return SetFileTime(reinterpret_cast<HANDLE>(handle_), nullptr, nullptr, &now) != 0;
}

std::optional<FileLock> try_lock_file(const std::filesystem::path& path) {
  // A link at the name is followed, as the system does. The handle is not inheritable.
  HANDLE h =
      CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  h = checked_regular(h, "open", path);
  OVERLAPPED whole{};
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &whole)) {
    const DWORD error = GetLastError();
    CloseHandle(h);
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return std::nullopt;
    throw win32_error("LockFileEx", error);
  }
  FileLock lock;
  lock.handle_ = reinterpret_cast<std::intptr_t>(h);
  return lock;
}

// CreateDirectoryW refuses a path that leaves no room for an 8.3 file name (MAX_PATH - 12).
std::size_t longest_path() { return MAX_PATH - 12 - 1; }

bool is_link(const std::filesystem::path& path) {
  // The directory entry itself (FindFirstFileW does not follow a link); dwReserved0 holds the
  // reparse tag. Symbolic links and junctions are name surrogates.
  WIN32_FIND_DATAW entry{};
  HANDLE h = FindFirstFileW(path.c_str(), &entry);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return false;
    throw io_failure("inspect", path, windows_error_text(error));
  }
  FindClose(h);
  return (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && IsReparseTagNameSurrogate(entry.dwReserved0);
}

void remove_link(const std::filesystem::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return;
  // A directory link (or junction) is removed as a directory: only the link goes, not its target.
  const BOOL removed =
      (attributes & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str());
  if (!removed) {
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND)
      throw io_failure("remove", path, windows_error_text(error));
  }
}

std::string entry_identity(const std::filesystem::path& path) {
  // The entry itself: a reparse point is opened, not followed; a directory needs backup semantics.
  HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "";
  BY_HANDLE_FILE_INFORMATION info{};
  const BOOL known = GetFileInformationByHandle(h, &info);
  CloseHandle(h);
  if (!known) return "";
  const std::uint64_t index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return std::to_string(info.dwVolumeSerialNumber) + ":" + std::to_string(index);
}

std::uint64_t name_count(const std::filesystem::path& path) {
  HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 0;
  BY_HANDLE_FILE_INFORMATION info{};
  const BOOL known = GetFileInformationByHandle(h, &info);
  CloseHandle(h);
  return known ? info.nNumberOfLinks : 0;
}

OutputFile::~OutputFile() {
  if (handle_ != kNone) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

OutputFile::OutputFile(OutputFile&& other) noexcept : path_(std::move(other.path_)), handle_(other.handle_) {
  other.handle_ = kNone;
}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    if (handle_ != kNone) CloseHandle(reinterpret_cast<HANDLE>(handle_));
    path_ = std::move(other.path_);
    handle_ = other.handle_;
    other.handle_ = kNone;
  }
  return *this;
}

namespace {
// CreateFileW for writing; INVALID_HANDLE_VALUE with the error in GetLastError on failure.
HANDLE open_for_writing(const std::filesystem::path& path, bool append) {
  // FILE_APPEND_DATA alone: every write lands at the end of the file in one piece.
  const DWORD access = (append ? FILE_APPEND_DATA : GENERIC_WRITE) | FILE_READ_ATTRIBUTES;
  return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     append ? OPEN_ALWAYS : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

OutputFile OutputFile::open(const std::filesystem::path& path, bool append) {
  HANDLE h = checked_regular(open_for_writing(path, append), "create", path);
  return OutputFile(path, reinterpret_cast<std::intptr_t>(h));
}

OutputFile OutputFile::overwrite(const std::filesystem::path& path) {
  HANDLE h = checked_regular(open_for_writing(path, /*append=*/false), "write", path);
  return OutputFile(path, reinterpret_cast<std::intptr_t>(h));
}

void OutputFile::write(const char* data, std::size_t size) {
  while (size > 0) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    DWORD written = 0;
    if (!WriteFile(reinterpret_cast<HANDLE>(handle_), data, chunk, &written, nullptr) || written == 0) {
      throw io_failure("write", path_, windows_error_text(GetLastError()));
    }
    data += written;
    size -= written;
  }
}

bool OutputFile::set_modification_time(std::int64_t seconds, long nanoseconds) {
  // FILETIME counts steps of 100 ns from 1601-01-01 UTC in 63 bits.
  constexpr std::int64_t kSecondsBefore1970 = 11644473600;
  constexpr std::int64_t kTicksPerSecond = 10000000;
  if (handle_ == kNone || seconds < -kSecondsBefore1970 ||
      seconds >= std::numeric_limits<std::int64_t>::max() / kTicksPerSecond - kSecondsBefore1970) {
    return false;
  }
  const auto ticks = static_cast<std::uint64_t>((seconds + kSecondsBefore1970) * kTicksPerSecond + nanoseconds / 100);
  FILETIME when;
  when.dwLowDateTime = static_cast<DWORD>(ticks);
  when.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return SetFileTime(reinterpret_cast<HANDLE>(handle_), nullptr, nullptr, &when) != 0;
}

void OutputFile::flush() {
  if (handle_ == kNone) return;
  if (!FlushFileBuffers(reinterpret_cast<HANDLE>(handle_)))
    throw io_failure("flush", path_, windows_error_text(GetLastError()));
}

void OutputFile::close() {
  if (handle_ == kNone) return;
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  handle_ = kNone;
  if (!CloseHandle(h)) throw io_failure("write", path_, windows_error_text(GetLastError()));
}

void start_flush(const std::filesystem::path&) {}

namespace {
HANDLE open_for_flush(const std::filesystem::path& path) {
  return CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}
}  // namespace

void flush_file(const std::filesystem::path& path) {
  // FlushFileBuffers needs a handle with write access; the file is neither changed nor truncated.
  HANDLE h = open_for_flush(path);
  if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED) {
    // A read-only file (a package may hold one) is opened with its attribute cleared for a moment.
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) &&
        SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY)) {
      h = open_for_flush(path);
      const DWORD error = GetLastError();
      SetFileAttributesW(path.c_str(), attributes);
      SetLastError(error);
    } else {
      SetLastError(ERROR_ACCESS_DENIED);
    }
  }
  if (h == INVALID_HANDLE_VALUE) throw io_failure("flush", path, windows_error_text(GetLastError()));
  const BOOL flushed = FlushFileBuffers(h);
  const DWORD error = GetLastError();
  CloseHandle(h);
  if (!flushed) throw io_failure("flush", path, windows_error_text(error));
}

void flush_directory(const std::filesystem::path&) {}

void rename_entry(const std::filesystem::path& source, const std::filesystem::path& target, std::string_view verb) {
  // Not std::filesystem::rename: under mingw-w64 it passes MOVEFILE_COPY_ALLOWED (a file moved to
  // another volume is copied, not renamed in one step) and no MOVEFILE_WRITE_THROUGH.
  if (!MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    throw io_failure(verb, source, target, windows_error_text(GetLastError()));
}

void durable_rename(const std::filesystem::path& source, const std::filesystem::path& target, std::string_view verb) {
  rename_entry(source, target, verb);
}

std::FILE* open_for_reading(const std::filesystem::path& path) {
  HANDLE h =
      checked_regular(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr),
                      "open", path);
  const int fd = _open_osfhandle(reinterpret_cast<std::intptr_t>(h), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    throw io_failure("open", path, "the C library cannot take the file");
  }
  std::FILE* file = _fdopen(fd, "rb");
  if (!file) {
    _close(fd);  // closes the handle too
    throw io_failure("open", path, "the C library cannot take the file");
  }
  return file;
}

bool seek_to(std::FILE* file, std::uint64_t offset) {
  return _fseeki64(file, static_cast<__int64>(offset), SEEK_SET) == 0;
}

std::string fold_case_for_paths(const std::string& text) {
  std::wstring wide = utf8_to_wide(text);
  if (!wide.empty()) CharLowerBuffW(wide.data(), static_cast<DWORD>(wide.size()));
  return wide_to_utf8(wide);
}

bool same_file_name(std::string_view a, std::string_view b) {
  return fold_case_for_paths(std::string(a)) == fold_case_for_paths(std::string(b));
}

}  // namespace brellium::platform

namespace brellium {

std::string path_to_utf8(const std::filesystem::path& path) { return platform::wide_to_utf8(path.wstring()); }

}  // namespace brellium
