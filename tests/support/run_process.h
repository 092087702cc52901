#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace brellium::testing {

struct ProcessOutcome {
  int exit_status = -1;  // exit code, or 128 + signal when killed by a signal
  bool timed_out = false;
  std::string output;  // standard output and standard error, interleaved
};

struct ProcessOptions {
  // Variables to set (a value) or remove (std::nullopt) on top of this process's environment.
  std::map<std::string, std::optional<std::string>> env;
  std::filesystem::path cwd;  // empty: inherit
  std::chrono::seconds timeout{120};
  // Standard input: /dev/null, or (true) a pipe that is at its end at once. Programs run under
  // wine need the pipe: wine cannot describe /dev/null as a Windows handle.
  bool stdin_pipe = false;
  // Stop reading the output when the program has ended, instead of when every holder of the
  // output pipe has closed it: a program under wine may start wine's desktop process, which
  // inherits the pipe and stays.
  bool stop_when_child_ends = false;
};

// Runs argv[0] (a path) with the given arguments, waits (killing it after the timeout).
ProcessOutcome run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

}  // namespace brellium::testing
