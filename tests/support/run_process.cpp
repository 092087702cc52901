/*
 * Starts a program with an adjusted environment, gathers its standard output and error through one
 * pipe and returns them with the exit status. Reading goes on until the pipe closes, the timeout
 * passes or, with stop_when_child_ends, the child has ended and the pipe is drained.
 */
#include "tests/support/run_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

extern char** environ;

namespace brellium::testing {

ProcessOutcome run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // An entry without a value removes the inherited variable.
  for (const auto& [k, v] : options.env) {
    if (v)
      env[k] = *v;
    else
      env.erase(k);
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  // These pointers refer into env_strings and argv_copy, which must stay unchanged until execve.
  std::vector<char*> envp, args;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& s : argv_copy) args.push_back(s.data());
  args.push_back(nullptr);

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  int input[2] = {-1, -1};
  if (options.stdin_pipe && pipe2(input, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // dup2 clears close-on-exec on the copies, so the pipe survives execve only as 1 and 2.
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    if (options.stdin_pipe) {
      dup2(input[0], 0);
    } else {
      int devnull = open("/dev/null", O_RDONLY);
      if (devnull >= 0) dup2(devnull, 0);
    }
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    // An own process group lets the timeout kill the child's descendants too.
    setpgid(0, 0);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  // While the parent held a write end, read would never report the end.
  close(fds[1]);
  if (options.stdin_pipe) {
    close(input[0]);
    close(input[1]);  // the child reads the end of its input at once
  }
  ProcessOutcome out;
  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  char buf[65536];
  int status = 0;
  bool reaped = false;
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      out.timed_out = true;
      kill(-pid, SIGKILL);
      // Reaches the child if it has not yet made its group.
      kill(pid, SIGKILL);
      break;
    }
    if (options.stop_when_child_ends && !reaped && waitpid(pid, &status, WNOHANG) == pid) reaped = true;
    // A descendant may keep the pipe open after the child ends, so the child is checked every 50
    // ms.
    const int wait_ms = options.stop_when_child_ends ? (reaped ? 0 : 50) : 1000;
    pollfd p{fds[0], POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(std::min<long long>(left, wait_ms)));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) {
      if (reaped) break;  // ended, and nothing more is waiting in the pipe
      continue;
    }
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.output.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  if (!reaped) waitpid(pid, &status, 0);
  // Death by signal becomes 128 plus its number: SIGKILL, 9, gives 137.
  if (WIFEXITED(status))
    out.exit_status = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    out.exit_status = 128 + WTERMSIG(status);
  return out;
}

}  // namespace brellium::testing
