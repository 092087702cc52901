/*
 * Starts one private X server for the whole test process and publishes it through DISPLAY. The
 * first call does the work under a once flag, and later calls, from other threads too, return the
 * stored outcome, so a failed start is not tried again. The server's process id is kept for the
 * exit handler that stops it.
 */
#include "tests/support/xvfb_display.h"

#ifndef _WIN32
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>

namespace brellium::testing {

#ifdef _WIN32

std::string ensure_test_display() { return "no X display on Windows"; }

#else

namespace {

pid_t xvfb_pid = -1;

void stop_xvfb() {
  if (xvfb_pid > 0) {
    kill(xvfb_pid, SIGTERM);
    waitpid(xvfb_pid, nullptr, 0);
    xvfb_pid = -1;
  }
}

std::filesystem::path find_xvfb() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // An empty entry in PATH stands for the current directory.
    std::filesystem::path candidate = std::filesystem::path(dir.empty() ? "." : dir) / "Xvfb";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

std::string start_xvfb() {
  const std::filesystem::path xvfb = find_xvfb();
  // A DISPLAY that is already set counts only here, without Xvfb; otherwise the private server
  // replaces it.
  if (xvfb.empty()) {
    const char* display = std::getenv("DISPLAY");
    if (display != nullptr && *display != '\0') return "";
    return "needs an X display: DISPLAY is unset and Xvfb is not installed";
  }
  int fds[2];
  if (pipe(fds) != 0) return "cannot create a pipe for Xvfb";
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) return "cannot start Xvfb";
  if (pid == 0) {
    // Dies with the test process, even when that one crashes.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent ended before prctl took effect, no signal would come any more; a changed
    // parent id reveals that.
    if (getppid() != parent) _exit(1);
    close(fds[0]);
    // The write end stays open across exec, and Xvfb reports its display number on it.
    const std::string fd = std::to_string(fds[1]);
    execl(xvfb.c_str(), "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten", "tcp",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  // The parent's copy must go, or the read below would never see the end of the pipe when Xvfb
  // fails to start.
  close(fds[1]);
  std::string number;
  char c = 0;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  // Nothing was written, for example because exec failed and the child left with 127. The child is
  // still waited for, so it does not remain as a zombie.
  if (number.empty()) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    return "Xvfb did not start";
  }
  xvfb_pid = pid;
  std::atexit(stop_xvfb);
  // Xvfb sends the bare number, so 99 becomes ":99".
  setenv("DISPLAY", (":" + number).c_str(), 1);
  return "";
}

}  // namespace

std::string ensure_test_display() {
  static std::once_flag once;
  static std::string reason;
  std::call_once(once, [] { reason = start_xvfb(); });
  return reason;
}

#endif

}  // namespace brellium::testing
