// The Windows test program starts copies of itself to play a second launcher or a process
// without a console window: "brellium_windows_tests --role NAME ARGS..." runs one role and exits
// with its status instead of running the tests.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace brellium::windows_testing {

// A program started with its three standard streams on pipes (its output collected, its input at
// its end), the variables in `env` set on top of this process's environment (an empty value
// removes one), in `directory` (empty: this process's). Terminated if still running when destroyed.
class Program {
 public:
  Program(const std::filesystem::path& program, const std::vector<std::string>& arguments,
          const std::map<std::string, std::string>& env = {}, const std::filesystem::path& directory = {});
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Collects what the program wrote so far.
  void drain();
  // Waits (at most `timeout_ms`, then it is terminated and -1 returned) for the program's end and
  // returns its exit status. Not "until the pipe closes": a process the program starts may inherit
  // the write end and outlive it (wine starts its desktop process, explorer.exe, from the first
  // process that needs a window).
  int finish(unsigned timeout_ms);
  bool running();
  bool timed_out() const { return timed_out_; }
  const std::string& output() const { return output_; }

 private:
  void* process_ = nullptr;   // HANDLE
  void* out_read_ = nullptr;  // HANDLE
  std::string output_;
  bool timed_out_ = false;
};

struct SelfOutcome {
  int exit_status = -1;
  bool timed_out = false;
  std::string output;  // standard output and standard error of the child, as bytes
};

// Runs this program with "--role", `role` and `arguments`, the variables in `env` set on top of
// this process's environment, and waits (at most `timeout_ms`; the child is then terminated).
SelfOutcome run_self_role(const std::string& role, const std::vector<std::string>& arguments,
                          const std::map<std::string, std::string>& env = {}, unsigned timeout_ms = 30000);

// The same with a copy of this program at `program` (for example under another file name).
SelfOutcome run_program_role(const std::wstring& program, const std::string& role,
                             const std::vector<std::string>& arguments,
                             const std::map<std::string, std::string>& env = {}, unsigned timeout_ms = 30000);

// Full path of this program.
std::wstring self_path();

// The roles, dispatched by the test program's main. Returns the exit status, or -1 when `role`
// is unknown.
int run_role(const std::string& role, const std::vector<std::string>& arguments);

}  // namespace brellium::windows_testing
