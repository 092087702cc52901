#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "launcher/base/errors.h"
#include "launcher/base/platform.h"
#include "launcher/base/text.h"

extern char** environ;

namespace brellium::platform {

std::filesystem::path executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw IoError("cannot determine the executable path: " + ec.message());
  auto resolved = std::filesystem::canonical(p, ec);
  return ec ? p : resolved;
}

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
  if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string dirs(path);
  std::size_t start = 0;
  for (;;) {
    std::size_t end = dirs.find(':', start);
    std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (dir.empty()) dir = ".";  // an empty entry means the current directory, as for a shell
    std::filesystem::path candidate = std::filesystem::path(dir) / name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      std::error_code ec;
      auto absolute = std::filesystem::absolute(candidate, ec);
      return ec ? candidate : absolute;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

namespace {

// Ignores SIGINT and SIGQUIT for its lifetime, as system(3) does while it waits for a child.
class IgnoreTerminalSignals {
 public:
  IgnoreTerminalSignals() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGINT, &ignore, &old_int_);
    ::sigaction(SIGQUIT, &ignore, &old_quit_);
  }
  ~IgnoreTerminalSignals() {
    ::sigaction(SIGINT, &old_int_, nullptr);
    ::sigaction(SIGQUIT, &old_quit_, nullptr);
  }
  IgnoreTerminalSignals(const IgnoreTerminalSignals&) = delete;
  IgnoreTerminalSignals& operator=(const IgnoreTerminalSignals&) = delete;

 private:
  struct sigaction old_int_ {};
  struct sigaction old_quit_ {};
};

}  // namespace

int run_child_and_wait(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                       const std::filesystem::path& cwd) {
  std::vector<std::string> storage;
  storage.push_back(program.native());
  storage.insert(storage.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& a : storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // The child starts with the default handling of the signals the launcher ignores meanwhile.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGQUIT);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGDEF;
  posix_spawnattr_setflags(&attr, flags);
  int rc = posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

  IgnoreTerminalSignals ignore_while_waiting;
  pid_t pid = -1;
  if (rc == 0) rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    throw io_failure("start", program, std::error_code(rc, std::generic_category()));
  }
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) break;
    if (r < 0 && errno == EINTR) continue;
    throw io_failure("wait for", program, last_system_error());
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

FileLock::~FileLock() {
  if (handle_ != kNone) ::close(static_cast<int>(handle_));
}

FileLock::FileLock(FileLock&& other) noexcept : handle_(other.handle_) { other.handle_ = kNone; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (handle_ != kNone) ::close(static_cast<int>(handle_));
    handle_ = other.handle_;
    other.handle_ = kNone;
  }
  return *this;
}

bool FileLock::refresh() const {
  return handle_ != kNone && ::futimens(static_cast<int>(handle_), nullptr) == 0;
}

std::optional<FileLock> try_lock_file(const std::filesystem::path& path) {
  int fd;
  bool link_removed = false;
  for (;;) {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) break;
    if (errno == EINTR) continue;
    // A symbolic link at the name (ELOOP) is replaced by the lock file, as for every file below
    // the state directory.
    if (errno == ELOOP && !link_removed && is_link(path)) {
      remove_link(path);
      link_removed = true;
      continue;
    }
    throw io_failure("open", path, last_system_error());
  }
  int rc;
  do {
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
  if (errno == ENOENT || errno == ENOTDIR) return false;
  throw io_failure("inspect", path, last_system_error());
}

void remove_link(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw io_failure("remove", path, last_system_error());
}

OutputFile::~OutputFile() {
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
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  bool link_removed = false;
  for (;;) {
    const int fd = ::open(path.c_str(), flags, 0666);
    if (fd >= 0) {
      OutputFile file;
      file.path_ = path;
      file.handle_ = fd;
      return file;
    }
    if (errno == EINTR) continue;
    // O_NOFOLLOW refuses a symbolic link at the name with ELOOP: the link goes, a file takes its place.
    if (errno == ELOOP && !link_removed && is_link(path)) {
      remove_link(path);
      link_removed = true;
      continue;
    }
    throw io_failure("create", path, last_system_error());
  }
}

void OutputFile::write(const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(static_cast<int>(handle_), data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw io_failure("write", path_, n < 0 ? last_system_error() : std::make_error_code(std::errc::io_error));
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void OutputFile::close() {
  if (handle_ == kNone) return;
  const int fd = static_cast<int>(handle_);
  handle_ = kNone;
  if (::close(fd) != 0 && errno != EINTR) throw io_failure("write", path_, last_system_error());
}

std::string fold_case_for_paths(const std::string& text) {
  std::string out = text;
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace brellium::platform

namespace brellium {

std::string path_to_utf8(const std::filesystem::path& path) { return path.native(); }

}  // namespace brellium
