#define WIN32_LEAN_AND_MEAN
#include "tests/windows/self_process.h"

#include <windows.h>

#include <stdexcept>

#include "launcher/base/text_encoding_win.h"

namespace brellium::windows_testing {

namespace {

// Sets environment variables for the lifetime of the object and puts the old values back.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(const std::map<std::string, std::string>& env) {
    for (const auto& [name, value] : env) {
      std::wstring wname = platform::utf8_to_wide(name);
      wchar_t buffer[32768];
      DWORD n = GetEnvironmentVariableW(wname.c_str(), buffer, 32768);
      saved_.push_back({wname, n ? std::wstring(buffer, n) : std::wstring(), n != 0});
      SetEnvironmentVariableW(wname.c_str(), platform::utf8_to_wide(value).c_str());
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
  std::wstring command = platform::quote_windows_argument(self) + L" --role " +
                         platform::quote_windows_argument(platform::utf8_to_wide(role));
  for (const auto& a : arguments) command += L" " + platform::quote_windows_argument(platform::utf8_to_wide(a));

  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &sa, 0)) throw std::runtime_error("CreatePipe failed");
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nullptr;
  si.hStdOutput = write_end;
  si.hStdError = write_end;
  PROCESS_INFORMATION pi{};
  BOOL started;
  {
    ScopedEnvironment scoped(env);
    started = CreateProcessW(self.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
  }
  CloseHandle(write_end);
  if (!started) {
    CloseHandle(read_end);
    throw std::runtime_error("CreateProcessW failed");
  }
  CloseHandle(pi.hThread);

  // Read while the child runs and drain what is left once it has ended. Not "until the pipe
  // closes": a process the child starts may inherit the write end and outlive it (wine starts
  // its desktop process, explorer.exe, from the first process that needs a window).
  SelfOutcome outcome;
  auto drain = [&] {
    DWORD available = 0;
    while (PeekNamedPipe(read_end, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
      std::string chunk(available, '\0');
      DWORD n = 0;
      if (!ReadFile(read_end, chunk.data(), available, &n, nullptr) || n == 0) break;
      outcome.output.append(chunk.data(), n);
    }
  };
  ULONGLONG deadline = GetTickCount64() + timeout_ms;
  for (;;) {
    drain();
    if (WaitForSingleObject(pi.hProcess, 10) == WAIT_OBJECT_0) break;
    if (GetTickCount64() > deadline) {
      outcome.timed_out = true;
      TerminateProcess(pi.hProcess, 99);
      WaitForSingleObject(pi.hProcess, INFINITE);
      break;
    }
  }
  drain();
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  outcome.exit_status = static_cast<int>(code);
  CloseHandle(pi.hProcess);
  CloseHandle(read_end);
  return outcome;
}

}  // namespace brellium::windows_testing
