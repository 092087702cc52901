// The launcher's one operating-system seam. Windows facilities (named mutex, message box,
// wide-character paths) live in platform_win.cpp; platform_posix.cpp does what the launcher
// does on other systems. <windows.h> never appears in a header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brellium::platform {

// Full path of the running executable with links resolved. Throws IoError.
std::filesystem::path executable_path();

// True when `path` names an executable or DLL this process has loaded (Windows, where no such file
// can be opened for writing or deleted under any of its names); false on other systems, where a
// loaded file is a file like any other.
bool is_loaded_module(const std::filesystem::path& path);

// Shows a blocking error notice (Windows: MessageBoxW, style MB_ICONERROR). Returns false when no
// notice box can be shown on this system, so the caller falls back to standard output.
bool show_notice_box(const std::string& title, const std::string& message);

// Result of creating the session-wide named mutex.
enum class MutexResult { created, already_exists, unavailable };
struct NamedMutex {
  MutexResult result = MutexResult::unavailable;
  // The open handle (created or already_exists), never closed by the launcher: the system
  // releases it when the process ends. Null otherwise.
  void* handle = nullptr;
};
// Creates the named mutex (never owned; its existence is the lock). On systems other than
// Windows always `unavailable`. Throws IoError when the system cannot create it ("CreateMutexW
// failed with Windows error <code>"), for example when another kind of object has the name.
NamedMutex create_named_mutex(const std::string& name);

// True on Windows.
constexpr bool is_windows() {
#ifdef _WIN32
  return true;
#else
  return false;
#endif
}

// The longest path, in the units of the native path text (bytes on POSIX systems, UTF-16 units
// on Windows), at which the launcher can create a file or a directory. POSIX: PATH_MAX less the
// terminating NUL. Windows: the launcher uses no "\\?\" paths, so MAX_PATH (260) less the
// terminating NUL and the 12 units CreateDirectoryW keeps for an 8.3 name: 247.
std::size_t longest_path();

// Value of an environment variable, or "" when unset.
std::string getenv_utf8(const char* name);

// `text` in lower case the way the file system compares names when it ignores letter case:
// every letter on Windows, ASCII letters elsewhere.
std::string fold_case_for_paths(const std::string& text);

// Whether two file names (UTF-8) name the same entry of one directory as the file system
// compares them: ignoring letter case on Windows (fold_case_for_paths), byte for byte elsewhere.
bool same_file_name(std::string_view a, std::string_view b);

// The process's command line, argument 0 first, as UTF-8 on Windows (from the wide command
// line) and as the bytes the system passed elsewhere.
std::vector<std::string> command_line(int argc, char** argv);

// The first file named `name` (Windows: `name` + ".exe") in a directory of the PATH variable
// that can be executed, or nothing.
std::optional<std::filesystem::path> find_program_on_path(const std::string& name);

// Opens the regular file `path` (a link followed) for reading as a binary C stream (Windows: by
// its wide-character name), never blocking on the way: a FIFO, a device, a socket or a directory
// is refused at once. Throws IoError "cannot open <path>: <reason>" ("not a regular file" for
// those).
std::FILE* open_for_reading(const std::filesystem::path& path);
// Moves `file` to byte `offset` from its start (64-bit offsets on every system). False with errno
// set when it cannot.
bool seek_to(std::FILE* file, std::uint64_t offset);

// An exclusive advisory lock on one file (POSIX: flock; Windows: LockFileEx), held until the
// object is destroyed or the process ends: the system releases it when a process dies. The file
// itself stays; only the lock matters. Not inherited by child processes.
class FileLock {
 public:
  FileLock() = default;
  ~FileLock();
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool held() const { return handle_ != kNone; }
  // Sets the locked file's modification time to now, so other processes can tell that the holder
  // is still working. False when it could not be set (or nothing is held).
  bool refresh() const;

 private:
  friend std::optional<FileLock> try_lock_file(const std::filesystem::path& path);
  // A descriptor (POSIX) or a HANDLE (Windows); -1 is "none" on both (INVALID_HANDLE_VALUE).
  static constexpr std::intptr_t kNone = -1;
  std::intptr_t handle_ = kNone;
};

// Opens `path` (created when missing; a link at `path` is followed) and takes the lock without
// waiting. Nothing when another process holds it. Throws IoError when the file cannot be opened or
// locked for another reason; a FIFO, device or directory at `path` is refused at once ("cannot
// open <path>: not a regular file").
std::optional<FileLock> try_lock_file(const std::filesystem::path& path);

// Whether `path` itself is a link: a symbolic link (POSIX), or on Windows a reparse point that
// stands for another name (a symbolic link or a junction; other reparse points, such as
// deduplicated or cloud files, are ordinary files and directories). False when nothing is there.
// Throws IoError when `path` cannot be examined.
bool is_link(const std::filesystem::path& path);

// Removes the link at `path` itself, never what it points to; nothing there is no failure.
// Throws IoError.
void remove_link(const std::filesystem::path& path);

// The identity of the entry at `path` itself (a link not followed) as text: the device and inode
// numbers (POSIX), the volume serial number and file index (Windows). Two names with the same
// identity are one entry; an entry made afresh gets a new one. Empty when it cannot be told (nothing
// there).
std::string entry_identity(const std::filesystem::path& path);

// How many names (hard links) the file at `path` itself has; 0 when it cannot be told (nothing
// there). Windows counts them from the file's own record, which a C library's stat does not.
std::uint64_t name_count(const std::filesystem::path& path);

// A file opened for writing, every failure an I/O failure naming the file: the launcher's one
// writer (the log, FileWriter and the unpacking of packages write through it). A link at the
// file's name is followed, as the system does, except by overwrite(). Only a regular file is
// written: a FIFO, a device, a socket or a directory at the name (or a link's target) is refused
// at once, without blocking, with the reason "not a regular file".
class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();  // closes quietly
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Opens `path` (created when missing) emptied, or for appending with `append` (each write then
  // lands at the end as one piece, so entries of concurrent writers stay whole). Throws IoError
  // "cannot create <path>: <reason>".
  static OutputFile open(const std::filesystem::path& path, bool append);
  // Opens `path` (created when missing) emptied for bytes that come from elsewhere, such as an
  // archive member. POSIX: a link at `path` itself is never followed (the open fails); Windows: as
  // open(). Throws IoError "cannot write <path>: <reason>", the text of a failed write.
  static OutputFile overwrite(const std::filesystem::path& path);
  // Writes all of `data`. Throws IoError "cannot write <path>: <reason>".
  void write(const char* data, std::size_t size);
  // Sets the file's modification time to `seconds` and `nanoseconds` after 1970-01-01 UTC (Windows
  // keeps steps of 100 ns), the access time unchanged. False when the system refuses.
  bool set_modification_time(std::int64_t seconds, long nanoseconds);
  // Writes the file's data to the disk and waits until it is there (POSIX: fdatasync; Windows:
  // FlushFileBuffers), so that a power cut after it returns keeps what was written. Throws
  // IoError "cannot flush <path>: <reason>".
  void flush();
  // Closes the file. Throws IoError "cannot write <path>: <reason>".
  void close();

 private:
  OutputFile(const std::filesystem::path& path, std::intptr_t handle) : path_(path), handle_(handle) {}
  std::filesystem::path path_;
  // A descriptor (POSIX) or a HANDLE (Windows); -1 is "none" on both (INVALID_HANDLE_VALUE).
  static constexpr std::intptr_t kNone = -1;
  std::intptr_t handle_ = kNone;
};

// Durability. A file that a later start relies on is flushed before the rename that publishes
// it, and the rename's directory after it: a power cut then leaves the old file or the new one
// whole, never an empty one under the new name.

// Starts writing the data of the file at `path` to the disk without waiting for it (Linux:
// sync_file_range; elsewhere nothing), so that flushing many files afterwards waits about once.
// Best effort: never fails.
void start_flush(const std::filesystem::path& path);

// Writes the data of the file at `path` to the disk and waits until it is there (POSIX: fsync of
// a descriptor opened for reading; Windows: FlushFileBuffers). Throws IoError
// "cannot flush <path>: <reason>".
void flush_file(const std::filesystem::path& path);

// Writes the entries of the directory `dir` (names created, renamed or removed in it) to the disk
// (POSIX: fsync of the directory). Windows: nothing to do; NTFS journals the names and the
// launcher's renames are written through (rename_entry). Throws IoError "cannot flush <dir>: <reason>".
void flush_directory(const std::filesystem::path& dir);

// Renames `source` to `target` in one step, replacing a file at `target`: POSIX rename(2); Windows
// MoveFileExW with MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH (the rename is on the disk
// when it returns, and it never becomes a copy: a target on another volume fails as on POSIX).
// Throws IoError "cannot <verb> <source> to <target>: <reason>".
void rename_entry(const std::filesystem::path& source, const std::filesystem::path& target,
                  std::string_view verb = "move");

// rename_entry, then the directory of `target` flushed (and that of `source` when it differs):
// the rename survives a power cut once this returns. Throws IoError.
void durable_rename(const std::filesystem::path& source, const std::filesystem::path& target,
                    std::string_view verb = "move");

}  // namespace brellium::platform
