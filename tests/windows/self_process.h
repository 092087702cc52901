// The Windows test program starts copies of itself to play a second launcher or a process
// without a console window: "brellium_windows_tests --role NAME ARGS..." runs one role and exits
// with its status instead of running the tests.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace brellium::windows_testing {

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
