// Running a program as a child process and capturing what it prints.
//
// The program is started directly from an argument array (no shell, no quoting by the caller),
// with no standard input, and its standard output and standard error are captured separately.
// Safe to call from several threads at once: the pipe ends of one call are never inherited by
// the children of another.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace brellium {

struct ChildResult {
  // The exit status; a child ended by a signal gives minus the signal number.
  int exit_status = 0;
  std::string stdout_text;  // bytes as printed
  std::string stderr_text;
};

// Runs `program` (a full path) with `arguments` (not including the program name) and waits for
// it to end, in `working_directory` when one is given (else in the launcher's). Throws IoError
// when the program cannot be started (missing, not executable, a script whose interpreter is
// missing, a working directory that cannot be entered) or its output cannot be read. A non-empty
// `keep_running` is asked about every 100 ms while the child runs; when it answers false the
// child is killed (its exit status then reports the kill).
ChildResult run_child_process(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                              const std::filesystem::path& working_directory = {},
                              const std::function<bool()>& keep_running = {});

// Starts `program` with `arguments` (not including the program name) in the working directory
// `cwd`, inheriting the environment and the standard handles, and waits for it to end. Returns
// its exit status; a child ended by a signal gives 128 + the signal number, as a shell reports
// it. While waiting, the launcher ignores the terminal's interrupt and quit signals (the child
// gets them and decides). Throws IoError when the program cannot be started.
int run_child_and_wait(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                       const std::filesystem::path& cwd);

}  // namespace brellium
