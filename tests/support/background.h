// A program that runs while the test goes on (a launcher or Setup under wine, a helper server):
// its standard input is a pipe closed at once, its output and errors are read into a string, and
// it is waited for (killed after a bound) when the object goes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brellium::testing {

// `env` is set (a value) or removed (no value) in the program's environment.
class Background {
 public:
  Background(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& env) {
    int out[2], in[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      for (const auto& [k, v] : env) {
        if (v)
          setenv(k.c_str(), v->c_str(), 1);
        else
          unsetenv(k.c_str());
      }
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(out[1], 2);
      std::vector<std::string> copy = argv;
      std::vector<char*> args;
      for (auto& a : copy) args.push_back(a.data());
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(in[0]);
    close(in[1]);
    close(out[1]);
    // Reads until the program has ended and the pipe is drained (wine's desktop process may keep
    // the pipe open for longer).
    reader_ = std::thread([this, fd = out[0]] {
      char buffer[4096];
      for (;;) {
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, 100);
        if (r == 0) {
          if (ended_) break;
          continue;
        }
        if (r < 0) continue;
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        std::lock_guard<std::mutex> lock(mutex_);
        output_.append(buffer, static_cast<std::size_t>(n));
      }
      close(fd);
    });
  }
  ~Background() { finish(std::chrono::seconds(1)); }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // Waits (bounded) until `path` exists.
  bool wait_for(const std::filesystem::path& path, std::chrono::seconds limit = std::chrono::seconds(120)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (std::filesystem::exists(path)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // Waits for the program to end (killing it after `limit`); its exit status.
  int finish(std::chrono::seconds limit) {
    if (pid_ <= 0) return status_;
    auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    pid_ = -1;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    ended_ = true;
    if (reader_.joinable()) reader_.join();
    return status_;
  }

  std::string output() {
    std::lock_guard<std::mutex> lock(mutex_);
    return output_;
  }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  std::atomic<bool> ended_{false};
  std::thread reader_;
  std::mutex mutex_;
  std::string output_;
};

}  // namespace brellium::testing
