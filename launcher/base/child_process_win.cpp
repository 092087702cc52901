/*
 * Starts programs with CreateProcessW and waits for them. run_child_process gives the child two
 * pipes, reads standard output on the calling thread and standard error on a second one, and lets
 * an optional third thread ask keep_running. run_child_and_wait hands on the launcher's own
 * standard handles and only waits. In both, the end of the process is awaited before its exit code
 * is read.
 */
#include <windows.h>

#include <thread>

#include "launcher/base/child_process.h"
#include "launcher/base/errors.h"
#include "launcher/base/platform.h"
#include "launcher/base/text.h"
#include "launcher/base/text_encoding_win.h"

namespace brellium {

namespace {

// Sole owner of one handle. Both null and INVALID_HANDLE_VALUE mean there is nothing to close,
// because CreateFileW reports failure with the latter.
class Handle {
 public:
  Handle() = default;
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  HANDLE* out() { return &h_; }
  void reset() {
    if (h_ && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

// ReadFile fails once all write ends of the pipe are closed, which is the normal end of the stream
// here.
void read_all(HANDLE h, std::string& sink) {
  char buffer[16384];
  DWORD got = 0;
  while (ReadFile(h, buffer, sizeof buffer, &got, nullptr) && got > 0) sink.append(buffer, got);
}

// The command line of a child: the program and each argument quoted as the C runtime parses them.
std::wstring command_line_of(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
  std::wstring line = platform::quote_windows_argument(program.wstring());
  for (const auto& a : arguments) line += L" " + platform::quote_windows_argument(platform::utf8_to_wide(a));
  return line;
}

}  // namespace

ChildResult run_child_process(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                              const std::filesystem::path& working_directory,
                              const std::function<bool()>& keep_running) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle out_read, out_write, err_read, err_write, null_in;
  if (!CreatePipe(out_read.out(), out_write.out(), &inherit, 0) ||
      !CreatePipe(err_read.out(), err_write.out(), &inherit, 0)) {
    throw IoError("cannot create a pipe: " + platform::windows_error_text(GetLastError()));
  }
  // The pipes were created with both ends inheritable; the read ends belong to the launcher alone,
  // so the flag is taken off them again.
  SetHandleInformation(out_read.get(), HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_read.get(), HANDLE_FLAG_INHERIT, 0);
  *null_in.out() =
      CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);

  std::wstring command_line = command_line_of(program, arguments);

  // Only the three standard handles of this child are inherited, never the pipe ends that
  // other threads create for their own children at the same time.
  HANDLE inherited[3] = {null_in.get(), out_write.get(), err_write.get()};
  // Counts the entries of list: with NUL open it goes from 1 to 3, without it from 0 to 2. An
  // invalid handle in the list would make the start fail, so it is left out.
  DWORD inherited_count = null_in.get() == INVALID_HANDLE_VALUE ? 0 : 1;
  HANDLE list[3];
  if (inherited_count) list[0] = inherited[0];
  list[inherited_count++] = inherited[1];
  list[inherited_count++] = inherited[2];

  // This first call is expected to fail; it only reports the size the attribute list needs.
  SIZE_T attr_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::string attr_storage(attr_size, '\0');
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_storage.data());
  // The attribute list keeps a pointer to list and does not copy it, so both list and attr_storage
  // must live until DeleteProcThreadAttributeList.
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size) ||
      !UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list, inherited_count * sizeof(HANDLE),
                                 nullptr, nullptr)) {
    throw IoError("cannot prepare a child process: " + platform::windows_error_text(GetLastError()));
  }

  STARTUPINFOEXW startup{};
  // The size of the extended structure, which must go together with EXTENDED_STARTUPINFO_PRESENT
  // below, or the handle list is not used.
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = null_in.get() == INVALID_HANDLE_VALUE ? nullptr : null_in.get();
  startup.StartupInfo.hStdOutput = out_write.get();
  startup.StartupInfo.hStdError = err_write.get();
  startup.lpAttributeList = attrs;

  PROCESS_INFORMATION info{};
  std::wstring program_w = program.wstring();
  std::wstring directory_w = working_directory.wstring();
  // The command line is passed as a writable buffer because CreateProcessW may modify it.
  // Inheritance must be TRUE for the handle list to work; the list then narrows it.
  BOOL started = CreateProcessW(program_w.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                                directory_w.empty() ? nullptr : directory_w.c_str(), &startup.StartupInfo, &info);
  // Read at once, before the cleanup call can replace the error code.
  DWORD start_error = GetLastError();
  DeleteProcThreadAttributeList(attrs);
  if (!started) {
    throw io_failure("start", program, platform::windows_error_text(start_error, path_to_utf8(program.filename())));
  }
  Handle process, thread;
  *process.out() = info.hProcess;
  *thread.out() = info.hThread;
  // The launcher's copies of the write ends must be closed before reading, or read_all would wait
  // forever for the end of the stream.
  out_write.reset();
  err_write.reset();
  null_in.reset();

  ChildResult result;
  // keep_running is called on this thread, not on the caller's, so it must not rely on the calling
  // thread's state. The thread uses locals by reference and is therefore joined before the return.
  std::thread watcher;
  if (keep_running) {
    // Its pipes close when it ends, killed or not, and the readers below then finish.
    watcher = std::thread([&] {
      // The wait doubles as the timer: it returns early when the process ends and otherwise times
      // out every 100 ms for the next question.
      while (WaitForSingleObject(process.get(), 100) == WAIT_TIMEOUT) {
        if (!keep_running()) {
          // A child ended here reports exit status 1.
          TerminateProcess(process.get(), 1);
          break;
        }
      }
    });
  }
  // Both pipes are read at the same time: a child blocked on a full error pipe would never finish
  // the output the launcher is waiting for.
  std::thread err_reader([&] { read_all(err_read.get(), result.stderr_text); });
  read_all(out_read.get(), result.stdout_text);
  err_reader.join();
  if (watcher.joinable()) watcher.join();

  // A child may close its outputs before it ends, and a termination takes effect with a delay.
  // Without this wait the code could still be STILL_ACTIVE (259).
  WaitForSingleObject(process.get(), INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.get(), &code);
  // Codes above the int range turn negative: 0xC0000005 becomes -1073741819.
  result.exit_status = static_cast<int>(code);
  return result;
}

int run_child_and_wait(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                       const std::filesystem::path& cwd) {
  std::wstring command = command_line_of(program, arguments);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  // The launcher is a windowed program: a console child would otherwise get a console of its
  // own instead of the standard handles the launcher was given (pipes of a parent, a file).
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  auto usable = [](HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; };
  // One usable handle is enough to pass all three, with null for the others. With none, the flag
  // stays off and Windows chooses the child's handles.
  if (usable(input) || usable(output) || usable(error)) {
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = usable(input) ? input : nullptr;
    si.hStdOutput = usable(output) ? output : nullptr;
    si.hStdError = usable(error) ? error : nullptr;
  }
  PROCESS_INFORMATION pi{};
  std::wstring wcwd = cwd.wstring();
  if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, wcwd.c_str(), &si, &pi)) {
    throw io_failure("start", program, platform::windows_error_text(GetLastError(), path_to_utf8(program.filename())));
  }
  // Closing the thread handle does not affect the running child; only the process handle is needed
  // for the wait.
  CloseHandle(pi.hThread);
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 1;
  if (!GetExitCodeProcess(pi.hProcess, &code)) code = 1;
  CloseHandle(pi.hProcess);
  return static_cast<int>(code);
}

}  // namespace brellium
