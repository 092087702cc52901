// brellium_publish: keys, packages, signed version responses and a client's dry run for the
// launcher's update site. See docs/update-server.md.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "launcher/base/platform.h"
#include "publisher/publisher.h"

#ifndef BRELLIUM_PUBLISH_VERSION
// Used only when the build defines no version of its own.
#define BRELLIUM_PUBLISH_VERSION "unknown"
#endif

namespace {

// Matches at any position, even where the word would be an option's value, because it runs before
// the arguments are parsed.
bool asks_for_help(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (arg == "--help" || arg == "-h") return true;
  }
  return false;
}

// The last line takes every name not listed above it, relying on main to have passed the name
// through find_command. A command added to that table without a branch here would run verify.
int run(const std::string& command, const std::vector<std::string>& args) {
  using namespace brellium::publisher;
  if (command == "keygen") return run_keygen(args);
  if (command == "pack") return run_pack(args);
  if (command == "resign") return run_resign(args);
  if (command == "rollout") return run_rollout(args);
  if (command == "promote") return run_promote(args);
  return run_verify(args);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace brellium::publisher;
  std::vector<std::string> args = brellium::platform::command_line(argc, argv);
  // The first element is the program's own name, so fewer than two means no command was given.
  if (args.size() < 2) {
    std::cerr << usage_text();
    return 2;
  }
  const std::string command = args[1];
  if (command == "--help" || command == "-h" || command == "help") {
    // A missing or unknown name after help falls back to the general usage, still with exit code
    // 0.
    const CommandEntry* found = args.size() > 2 ? find_command(args[2]) : nullptr;
    std::cout << (found ? command_help(*found) : usage_text());
    return 0;
  }
  if (command == "--version") {
    std::cout << "brellium_publish " << BRELLIUM_PUBLISH_VERSION << "\n";
    return 0;
  }
  const CommandEntry* found = find_command(command);
  if (!found) {
    std::cerr << wrap_refusal(unknown_command_text(command)) << usage_text();
    return 2;
  }
  // Leaves only the command's own arguments; command is a copy, so it survives the erase.
  args.erase(args.begin(), args.begin() + 2);
  if (asks_for_help(args)) {
    std::cout << command_help(*found);
    return 0;
  }
  try {
    return run(command, args);
  } catch (const std::exception& e) {
    std::cerr << wrap_refusal(e.what());
    return 2;
  }
}
