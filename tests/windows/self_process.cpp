/*
 * Starts a child process with its standard streams on pipes, gathers what it writes and reports
 * how it ended. The role helpers build a "--role" command line for a Program, whose constructor
 * launches the child. finish() then alternates between emptying the pipe and waiting for the
 * process, so a child with much output cannot stall on a full pipe. The environment is changed
 * process-wide during the launch, so launches must not overlap with other threads that use it.
 */
#define WIN32_LEAN_AND_MEAN
#include "tests/windows/self_process.h"

#include <windows.h>

#include <stdexcept>

#include "launcher/base/platform.h"
#include "launcher/base/text.h"
#include "launcher/base/text_encoding_win.h"

namespace brellium::windows_testing {

namespace {

// Sets environment variables (an empty value removes one) for the lifetime of the object and puts
// the old values back.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(const std::map<std::string, std::string>& env) {
    for (const auto& [name, value] : env) {
      std::wstring wname = platform::utf8_to_wide(name);
      wchar_t buffer[32768];
      DWORD n = GetEnvironmentVariableW(wname.c_str(), buffer, 32768);
      // On success n leaves out the terminating null: a value "abc" gives n = 3.
      saved_.push_back({wname, n ? std::wstring(buffer, n) : std::wstring(), n != 0});
      SetEnvironmentVariableW(wname.c_str(), value.empty() ? nullptr : platform::utf8_to_wide(value).c_str());
    }
  }
  ~ScopedEnvironment() {
    for (const auto& s : saved_) SetEnvironmentVariableW(s.name.c_str(), s.had ? s.value.c_str() : nullptr);
  }

 private:
  struct Saved {
    std::wstring name, value;
    bool had;
  };
  std::vector<Saved> saved_;
};

}  // namespace

std::wstring self_path() {
  std::wstring buffer(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  buffer.resize(n);
  return buffer;
}

SelfOutcome run_self_role(const std::string& role, const std::vector<std::string>& arguments,
                          const std::map<std::string, std::string>& env, unsigned timeout_ms) {
  return run_program_role(self_path(), role, arguments, env, timeout_ms);
}

SelfOutcome run_program_role(const std::wstring& self, const std::string& role,
                             const std::vector<std::string>& arguments, const std::map<std::string, std::string>& env,
                             unsigned timeout_ms) {
  std::vector<std::string> role_arguments = {"--role", role};
  role_arguments.insert(role_arguments.end(), arguments.begin(), arguments.end());
  Program program{std::filesystem::path(self), role_arguments, env};
  SelfOutcome outcome;
  // finish() has to come first, since it settles both the timeout flag and the collected output
  // read below.
  outcome.exit_status = program.finish(timeout_ms);
  outcome.timed_out = program.timed_out();
  outcome.output = program.output();
  return outcome;
}

Program::Program(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                 const std::map<std::string, std::string>& env, const std::filesystem::path& directory) {
  std::wstring command = platform::quote_windows_argument(program.wstring());
  for (const auto& a : arguments) command += L" " + platform::quote_windows_argument(platform::utf8_to_wide(a));
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE out_read = nullptr, out_write = nullptr, in_read = nullptr, in_write = nullptr;
  if (!CreatePipe(&out_read, &out_write, &sa, 0)) throw std::runtime_error("CreatePipe failed");
  if (!CreatePipe(&in_read, &in_write, &sa, 0)) {
    CloseHandle(out_read);
    CloseHandle(out_write);
    throw std::runtime_error("CreatePipe failed");
  }
  out_read_ = out_read;
  // Only the child's ends stay inheritable. If the child inherited in_write, it would itself hold
  // its input open and never read an end of file.
  SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in_read;
  si.hStdOutput = out_write;
  si.hStdError = out_write;
  PROCESS_INFORMATION pi{};
  BOOL started;
  {
    ScopedEnvironment scoped(env);
    // The null environment makes the child copy this process's variables at creation, so the
    // scoped values are needed only during this call. CreateProcessW may write into the command
    // line, hence the mutable buffer.
    started = CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                             directory.empty() ? nullptr : directory.c_str(), &si, &pi);
  }
  CloseHandle(out_write);
  CloseHandle(in_read);
  CloseHandle(in_write);  // the program's input is at its end
  if (!started) {
    // The destructor does not run when a constructor throws, so the read end is closed by hand.
    CloseHandle(out_read);
    throw std::runtime_error("cannot start " + path_to_utf8(program));
  }
  CloseHandle(pi.hThread);
  process_ = pi.hProcess;
}

Program::~Program() {
  if (WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) {
    TerminateProcess(process_, 99);
    // TerminateProcess only requests the end; the wait makes sure the process is gone.
    WaitForSingleObject(process_, INFINITE);
  }
  CloseHandle(process_);
  CloseHandle(out_read_);
}

void Program::drain() {
  DWORD available = 0;
  // Peeking first keeps ReadFile from blocking on an empty pipe that still has a writer.
  while (PeekNamedPipe(out_read_, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
    std::string chunk(available, '\0');
    DWORD n = 0;
    if (!ReadFile(out_read_, chunk.data(), available, &n, nullptr) || n == 0) break;
    output_.append(chunk.data(), n);
  }
}

int Program::finish(unsigned timeout_ms) {
  const ULONGLONG deadline = GetTickCount64() + timeout_ms;
  for (;;) {
    drain();
    // Checked before the deadline, so finish(0) on an ended program still returns its real status.
    if (WaitForSingleObject(process_, 10) == WAIT_OBJECT_0) break;
    if (GetTickCount64() > deadline) {
      timed_out_ = true;
      TerminateProcess(process_, 99);
      WaitForSingleObject(process_, INFINITE);
      drain();
      return -1;
    }
  }
  // Picks up what was written between the last drain and the exit.
  drain();
  DWORD code = 0;
  GetExitCodeProcess(process_, &code);
  // Codes from 0x80000000 up turn negative: 0xC0000005 becomes -1073741819.
  return static_cast<int>(code);
}

// Polls without draining, so a caller looping on it must call drain() itself.
bool Program::running() { return WaitForSingleObject(process_, 0) != WAIT_OBJECT_0; }

}  // namespace brellium::windows_testing
