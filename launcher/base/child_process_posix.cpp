/*
 * Starts programs with posix_spawn and waits for them, in two ways that share only the includes
 * and the environment. run_child_process points the child's output at two pipes, drains both in
 * one poll loop until each reports end of file, and reaps the child last. run_child_and_wait
 * leaves the standard handles as they are and only waits, while the launcher ignores the
 * terminal's interrupt and quit signals. Both pass the launcher's own environment on.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "launcher/base/child_process.h"
#include "launcher/base/errors.h"

extern char** environ;

namespace brellium {

namespace {

// Sole owner of one descriptor, with -1 for none. Copying is deleted because two owners would
// close the same number twice, and the second close could hit a descriptor another thread has just
// received.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // For filling an empty Fd only: a descriptor already held would be overwritten without being
  // closed.
  int* out() { return &fd_; }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read_end;
  Fd write_end;
};

void open_pipe(Pipe& p) {
  int fds[2];
  // Close-on-exec: children started by other threads meanwhile must not inherit these ends,
  // or this child's output would never reach its end of file.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw IoError(std::string("cannot create a pipe: ") + std::strerror(errno));
  *p.read_end.out() = fds[0];
  *p.write_end.out() = fds[1];
}

class FileActions {
 public:
  FileActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// Reaps the child: exit code 7 gives 7, an end by SIGKILL gives -9. A signal that interrupts the
// wait only repeats it.
int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

}  // namespace

ChildResult run_child_process(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                              const std::filesystem::path& working_directory,
                              const std::function<bool()>& keep_running) {
  // If the second pipe cannot be made, the destructors close the first one as the exception
  // leaves.
  Pipe out, err;
  open_pipe(out);
  open_pipe(err);

  FileActions actions;
  // dup2 clears close-on-exec on the copies, so only these two ends reach the child.
  ::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(actions.get(), out.write_end.get(), 1);
  ::posix_spawn_file_actions_adddup2(actions.get(), err.write_end.get(), 2);
  if (!working_directory.empty()) {
    ::posix_spawn_file_actions_addchdir_np(actions.get(), working_directory.c_str());
  }

  // argv holds bare pointers into program_text and args_copy, so both must stay alive and
  // unchanged until posix_spawn has returned.
  std::string program_text = program.native();
  std::vector<char*> argv;
  // Two extra entries: the program name in front and the terminating null, so three arguments make
  // five.
  argv.reserve(arguments.size() + 2);
  argv.push_back(program_text.data());
  std::vector<std::string> args_copy = arguments;
  for (auto& a : args_copy) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program_text.c_str(), actions.get(), nullptr, argv.data(), environ);
  // posix_spawn returns the error number itself, so the message is built from rc and not from
  // errno.
  if (rc != 0) {
    throw io_failure("start", program, std::error_code(rc, std::generic_category()));
  }
  // The launcher's copies of the write ends must go now: while one is open, read never reports end
  // of file and the loop below never finishes.
  out.write_end.reset();
  err.write_end.reset();

  ChildResult result;
  pollfd fds[2] = {{out.read_end.get(), POLLIN, 0}, {err.read_end.get(), POLLIN, 0}};
  std::string* sinks[2] = {&result.stdout_text, &result.stderr_text};
  int open_count = 2;
  char buffer[16384];
  std::string read_failure;
  bool killed = false;
  while (open_count > 0) {
    // Without a callback poll sleeps until a stream has something; with one it wakes after 100 ms
    // of silence to ask it.
    int n = ::poll(fds, 2, keep_running ? 100 : -1);
    if (n == 0 && keep_running && !killed && !keep_running()) {
      ::kill(pid, SIGKILL);  // its pipes close with it; the loop then ends
      // Stops further questions and kills while the loop drains what is left in the pipes.
      killed = true;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept and thrown only after wait_for, so that the child is reaped on this path too.
      read_failure = std::strerror(errno);
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // Any event counts, not only POLLIN: a closed pipe may report just POLLHUP, and the read
      // then returns 0. Entries set to -1 are skipped by poll.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      // One read per ready stream and turn, so neither stream blocks the other and a child that
      // fills both pipes keeps moving.
      ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        fds[i].fd = -1;  // end of file (or a broken pipe): this stream is finished
        --open_count;
      }
    }
  }
  // Close our ends before waiting, so a child still writing gets a broken pipe, not a hang.
  out.read_end.reset();
  err.read_end.reset();
  result.exit_status = wait_for(pid);
  if (!read_failure.empty()) throw io_failure("read the output of", program, read_failure);
  return result;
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
  // Puts back the handling that was in force before, which need not be the default.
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
  // Filled completely before argv takes its pointers, since a later insertion could move the
  // strings and leave argv dangling.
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
  // An ignored signal stays ignored across exec, so without this set the child would not react to
  // Ctrl+C either.
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGQUIT);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // The signal set has no effect unless this flag is set as well.
  short flags = POSIX_SPAWN_SETSIGDEF;
  posix_spawnattr_setflags(&attr, flags);
  int rc = posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

  // Must stand before the spawn, or an interrupt arriving just after it could end the launcher and
  // leave the child behind. The old handling returns on every way out, throws included.
  IgnoreTerminalSignals ignore_while_waiting;
  pid_t pid = -1;
  // A failure to register the directory change skips the spawn and is reported through the same
  // throw below.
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
  // An end by SIGINT (2) gives 130 here, where run_child_process would report -2.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

}  // namespace brellium
