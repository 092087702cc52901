#include "launcher/app/worker_start.h"

namespace brellium {

namespace {

constexpr const char* FORK_ARGUMENT = "--multiprocessing-fork";
constexpr const char* MULTIPROCESSING_CODE = "from multiprocessing.";

// Runs what multiprocessing.freeze_support() runs in a frozen program's worker: the handles of
// sys.argv[2:], then the worker itself, whatever start method the application chose.
constexpr const char* FROZEN_WORKER_CODE =
    "from multiprocessing.spawn import freeze_support\n"
    "freeze_support()\n";

}  // namespace

std::optional<WorkerStart> worker_start(const std::vector<std::string>& command_line) {
  if (command_line.size() >= 2 && command_line[1] == FORK_ARGUMENT) {
    return WorkerStart{FROZEN_WORKER_CODE, command_line, true};
  }
  // The interpreter options multiprocessing passes on (subprocess._args_from_interpreter_flags):
  // single letters ("-I", "-B", "-OO"), and -W / -X with their value attached or following.
  std::size_t i = 1;
  while (i < command_line.size() && command_line[i].size() >= 2 && command_line[i][0] == '-' &&
         command_line[i] != "-c") {
    const std::string& option = command_line[i];
    if (option[1] == '-') return std::nullopt;  // a long option is no interpreter option
    i += (option == "-W" || option == "-X") ? 2 : 1;
  }
  if (i + 1 >= command_line.size() || command_line[i] != "-c") return std::nullopt;
  const std::string& code = command_line[i + 1];
  if (code.rfind(MULTIPROCESSING_CODE, 0) != 0) return std::nullopt;
  WorkerStart start{code, {"-c"}};
  start.argv.insert(start.argv.end(), command_line.begin() + static_cast<std::ptrdiff_t>(i + 2), command_line.end());
  return start;
}

}  // namespace brellium
