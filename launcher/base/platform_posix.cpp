/*
 * Implements the launcher's operating-system functions with POSIX calls. Files to be read, written
 * or locked are opened by open_regular, which leaves its reason in errno for open_failure to turn
 * into an IoError. FileLock and OutputFile each own one descriptor, handed over on a move, with
 * kNone marking an object that owns nothing. The flush functions open their file or directory
 * again by name, and durable_rename combines them with rename_entry in a fixed order. Notice
 * boxes, named mutexes and loaded modules get constant answers here.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <system_error>

#include "launcher/base/errors.h"
#include "launcher/base/platform.h"
#include "launcher/base/text.h"

namespace brellium::platform {

namespace {

// open(2) of a file the launcher reads or writes as a regular file, retried when a signal
// interrupts it. Opened without blocking (a FIFO without a writer would block a reader for ever,
// one without a reader a writer), then refused unless it is a regular file (a FIFO, a device, a
// socket or a directory: errno ENOTREGULAR below), then switched back to blocking I/O. -1 with
// errno set on failure.
constexpr int ENOTREGULAR = -1;
// ENOTREGULAR can travel in errno because the system's own error numbers are positive. The system
// has no text for it, so a failure of this function is worded by open_failure.
int open_regular(const std::filesystem::path& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    // O_CLOEXEC keeps the descriptor out of programs the launcher starts. A flock is shared by
    // inherited descriptors, so a child could otherwise keep a lock alive after its holder has
    // closed it.
    fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // A FIFO without a reader (opened for writing), a socket, a device without its driver.
    if (errno == ENXIO) errno = ENOTREGULAR;
    return -1;
  }
  struct stat st {};
  int error = 0;
  // Examines the open descriptor, not the name, so the answer holds for the very file opened even
  // if the name is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    error = errno;
  } else if (!S_ISREG(st.st_mode)) {
    error = ENOTREGULAR;
  } else {
    // F_SETFL replaces the status flags as a whole, so they are read first and only O_NONBLOCK is
    // taken out. Setting 0 would also drop O_APPEND, and log entries would no longer land at the
    // end.
    const int status_flags = ::fcntl(fd, F_GETFL);
    if (status_flags < 0 || ::fcntl(fd, F_SETFL, status_flags & ~O_NONBLOCK) != 0) error = errno;
  }
  if (error == 0) return fd;
  ::close(fd);
  // Restored here because the close above may have changed errno.
  errno = error;
  return -1;
}

// The I/O failure of open_regular: "cannot <verb> <path>: not a regular file" or the system's reason.
IoError open_failure(std::string_view verb, const std::filesystem::path& path) {
  // Reads errno, so it has to be called straight after open_regular, with no other system call in
  // between.
  if (errno == ENOTREGULAR) return io_failure(verb, path, "not a regular file");
  return io_failure(verb, path, last_system_error());
}

}  // namespace

std::filesystem::path executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw IoError("cannot determine the executable path: " + ec.message());
  auto resolved = std::filesystem::canonical(p, ec);
  // canonical fails when the executable was deleted or replaced while running; the link's own text
  // is then the best answer left.
  return ec ? p : resolved;
}

bool is_loaded_module(const std::filesystem::path&) { return false; }

bool show_notice_box(const std::string&, const std::string&) { return false; }

NamedMutex create_named_mutex(const std::string&) { return {}; }

std::string getenv_utf8(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::vector<std::string> command_line(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc && argv && argv[i]; ++i) args.emplace_back(argv[i]);
  return args;
}

std::optional<std::filesystem::path> find_program_on_path(const std::string& name) {
  // A name with a slash is a path already and is not searched for, and an empty name would match
  // the directories themselves.
  if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string dirs(path);
  std::size_t start = 0;
  for (;;) {
    std::size_t end = dirs.find(':', start);
    // For "/usr/bin::/bin" the first colon is at 8, giving "/usr/bin"; the next search starts at 9
    // and finds a colon at once, giving an empty entry; the last starts at 10, finds none and
    // takes "/bin".
    std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (dir.empty()) dir = ".";  // an empty entry means the current directory, as for a shell
    std::filesystem::path candidate = std::filesystem::path(dir) / name;
    struct stat st {};
    // The regular-file test is needed because X_OK also succeeds for a directory that may be
    // searched. stat follows links, so a link to a program counts.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      std::error_code ec;
      // A relative PATH entry gives a relative candidate, which would stop working once the
      // current directory changes.
      auto absolute = std::filesystem::absolute(candidate, ec);
      return ec ? candidate : absolute;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

FileLock::~FileLock() {
  // Closing the descriptor is what gives up the flock; there is no separate unlock step.
  if (handle_ != kNone) ::close(static_cast<int>(handle_));
}

FileLock::FileLock(FileLock&& other) noexcept : handle_(other.handle_) { other.handle_ = kNone; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    // A lock already held is released before the other one is taken over. The self-assignment test
    // above keeps an object from closing its own descriptor.
    if (handle_ != kNone) ::close(static_cast<int>(handle_));
    handle_ = other.handle_;
    other.handle_ = kNone;
  }
  return *this;
}

// A null time argument sets the access time to now as well as the modification time.
bool FileLock::refresh() const { return handle_ != kNone && ::futimens(static_cast<int>(handle_), nullptr) == 0; }

std::optional<FileLock> try_lock_file(const std::filesystem::path& path) {
  // Opened without O_TRUNC, since another process may hold the lock and the file's content is not
  // this caller's to empty.
  const int fd = open_regular(path, O_RDWR | O_CREAT, 0644);
  if (fd < 0) throw open_failure("open", path);
  int rc;
  do {
    // A flock belongs to the opened file, not to the process, so a second attempt within the same
    // process also gets nothing while the first lock is held.
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return std::nullopt;
    throw io_failure("lock", path, std::error_code(error, std::generic_category()));
  }
  FileLock lock;
  lock.handle_ = fd;
  return lock;
}

std::size_t longest_path() { return PATH_MAX - 1; }

bool is_link(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return S_ISLNK(st.st_mode);
  // ENOTDIR means that a parent in the path is a file, so nothing can exist below it.
  if (errno == ENOENT || errno == ENOTDIR) return false;
  throw io_failure("inspect", path, last_system_error());
}

void remove_link(const std::filesystem::path& path) {
  // unlink would delete a regular file just as readily, so the caller has to know that `path` is a
  // link.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw io_failure("remove", path, last_system_error());
}

std::string entry_identity(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "";
  // Device 2049 and inode 131 give "2049:131". The colon keeps pairs such as 1, 23 and 12, 3
  // apart.
  return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
         std::to_string(static_cast<unsigned long long>(st.st_ino));
}

std::uint64_t name_count(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_nlink);
}

OutputFile::~OutputFile() {
  // The result of this close is lost. A caller that must learn of a late write failure calls
  // close() first.
  if (handle_ != kNone) ::close(static_cast<int>(handle_));
}

OutputFile::OutputFile(OutputFile&& other) noexcept : path_(std::move(other.path_)), handle_(other.handle_) {
  other.handle_ = kNone;
}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    if (handle_ != kNone) ::close(static_cast<int>(handle_));
    path_ = std::move(other.path_);
    handle_ = other.handle_;
    other.handle_ = kNone;
  }
  return *this;
}

OutputFile OutputFile::open(const std::filesystem::path& path, bool append) {
  // With O_TRUNC the old content is gone as soon as the open succeeds, before anything is written.
  // The mode 0666 is narrowed by the process's umask.
  const int fd = open_regular(path, O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC), 0666);
  if (fd < 0) throw open_failure("create", path);
  return OutputFile(path, fd);
}

OutputFile OutputFile::overwrite(const std::filesystem::path& path) {
  // O_NOFOLLOW concerns only the last part of the path; links among the directories above it are
  // still followed.
  const int fd = open_regular(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666);
  if (fd < 0) throw open_failure("write", path);
  return OutputFile(path, fd);
}

void OutputFile::write(const char* data, std::size_t size) {
  // write(2) may take fewer bytes than offered: if 6 of 10 go through, the next round offers the
  // remaining 4.
  while (size > 0) {
    const ssize_t n = ::write(static_cast<int>(handle_), data, size);
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 sets no errno, so it is reported as a general I/O error; carrying on could
    // loop for ever.
    if (n <= 0)
      throw io_failure("write", path_, n < 0 ? last_system_error() : std::make_error_code(std::errc::io_error));
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

bool OutputFile::set_modification_time(std::int64_t seconds, long nanoseconds) {
  if (handle_ == kNone) return false;
  struct timespec times[2];
  times[0].tv_sec = 0;
  // With UTIME_OMIT the access time stays as it is and tv_sec beside it is ignored.
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(seconds);
  times[1].tv_nsec = nanoseconds;
  return ::futimens(static_cast<int>(handle_), times) == 0;
}

void OutputFile::flush() {
  if (handle_ == kNone) return;
  int rc;
  do {
    rc = ::fdatasync(static_cast<int>(handle_));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) throw io_failure("flush", path_, last_system_error());
}

void OutputFile::close() {
  if (handle_ == kNone) return;
  const int fd = static_cast<int>(handle_);
  // Cleared before the close, so that after a failure the destructor does not close the same
  // number again, which may by then belong to another file. For the same reason EINTR is not
  // retried.
  handle_ = kNone;
  if (::close(fd) != 0 && errno != EINTR) throw io_failure("write", path_, last_system_error());
}

namespace {
// Opens `path` for reading (a directory too), retried when a signal interrupts it; -1 with errno.
int open_for_flush(const std::filesystem::path& path, int flags) {
  for (;;) {
    // Reading access is enough for fsync, and a directory cannot be opened for writing at all.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | flags);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// fsync(2) of `fd`, retried on EINTR; closes it. The failure worded for `path`.
void fsync_and_close(int fd, const std::filesystem::path& path) {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  const int error = errno;
  ::close(fd);
  // A file system that cannot flush a directory (some network and FUSE file systems) says so with
  // EINVAL: nothing more can be done there, and it is no failure.
  if (rc != 0 && error != EINVAL) throw io_failure("flush", path, std::error_code(error, std::generic_category()));
}
}  // namespace

void start_flush(const std::filesystem::path& path) {
#ifdef __linux__
  // Offset 0 with length 0, as passed below, means everything up to the end of the file. Failures
  // are ignored because this only gives the disk a head start; flush_file is what waits and
  // reports.
  const int fd = open_for_flush(path, O_NOFOLLOW);
  if (fd < 0) return;
  ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  ::close(fd);
#else
  (void)path;
#endif
}

void flush_file(const std::filesystem::path& path) {
  const int fd = open_for_flush(path, 0);
  if (fd < 0) throw io_failure("flush", path, last_system_error());
  fsync_and_close(fd, path);
}

void flush_directory(const std::filesystem::path& dir) {
  // A bare file name has an empty parent path, which open(2) refuses, so it is taken as the
  // current directory.
  const int fd = open_for_flush(dir.empty() ? std::filesystem::path(".") : dir, O_DIRECTORY);
  if (fd < 0) throw io_failure("flush", dir, last_system_error());
  fsync_and_close(fd, dir);
}

void rename_entry(const std::filesystem::path& source, const std::filesystem::path& target, std::string_view verb) {
  if (::rename(source.c_str(), target.c_str()) != 0) throw io_failure(verb, source, target, last_system_error());
}

void durable_rename(const std::filesystem::path& source, const std::filesystem::path& target, std::string_view verb) {
  // Only names are made durable here, so the data of `source` has to be flushed beforehand. If one
  // of the directory flushes below throws, the rename has already taken place.
  rename_entry(source, target, verb);
  flush_directory(target.parent_path());
  if (source.parent_path() != target.parent_path()) flush_directory(source.parent_path());
}

std::FILE* open_for_reading(const std::filesystem::path& path) {
  const int fd = open_regular(path, O_RDONLY);
  if (fd < 0) throw open_failure("open", path);
  // From here the stream owns the descriptor, and the caller's fclose closes both.
  std::FILE* file = ::fdopen(fd, "rb");
  if (!file) {
    // Built before the close, which could overwrite the errno it reports.
    const IoError failure = io_failure("open", path, last_system_error());
    ::close(fd);
    throw failure;
  }
  return file;
}

bool seek_to(std::FILE* file, std::uint64_t offset) {
  return ::fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
}

std::string fold_case_for_paths(const std::string& text) {
  std::string out = text;
  // Bytes of multi-byte UTF-8 characters lie outside A to Z and stay unchanged, so "Ä/ReadMe"
  // becomes "Ä/readme" and the length stays the same.
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool same_file_name(std::string_view a, std::string_view b) { return a == b; }

}  // namespace brellium::platform

namespace brellium {

// A POSIX file name may hold bytes that are not valid UTF-8, and they are returned unchanged.
std::string path_to_utf8(const std::filesystem::path& path) { return path.native(); }

}  // namespace brellium
