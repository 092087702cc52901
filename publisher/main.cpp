// brellium_publish: keys, packages, signed version responses and a client's dry run for the
// launcher's update site. See docs/update-server.md.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "launcher/base/platform.h"
#include "publisher/publisher.h"

namespace {

const char kUsage[] =
    "usage: brellium_publish keygen --public FILE --secret FILE [--password-file FILE] [--force]\n"
    "       brellium_publish pack CLIENT_DIR --site SITE_DIR [--channel NAME] [--minimum V] [--mirror URL]...\n"
    "                             [--key SECRET [--password-file FILE]]... [--expires DAYS] [--signed-at UNIX]\n"
    "                             [--allow-downgrade] [--rotate-key] [--drop-key] [--lost-key] [--retire-key]\n"
    "                             [--allow-older-signature] [--new-channel]\n"
    "       brellium_publish resign --site SITE_DIR [--channel NAME] --key SECRET [--password-file FILE]...\n"
    "                             [--expires DAYS] [--public-key KEY]... [--lost-key] [--retire-key]\n"
    "                             [--allow-older-signature] [--allow-expired]\n"
    "       brellium_publish verify SERVER_URL [--channel NAME] [--current-version V] [--public-key KEY]\n";

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args = brellium::platform::command_line(argc, argv);
  if (args.size() < 2 || args[1] == "--help" || args[1] == "-h") {
    std::cerr << kUsage;
    return args.size() < 2 ? 2 : 0;
  }
  const std::string command = args[1];
  args.erase(args.begin(), args.begin() + 2);
  try {
    if (command == "keygen") return brellium::publisher::run_keygen(args);
    if (command == "pack") return brellium::publisher::run_pack(args);
    if (command == "resign") return brellium::publisher::run_resign(args);
    if (command == "verify") return brellium::publisher::run_verify(args);
    std::cerr << "brellium_publish: unknown command " << command << "\n" << kUsage;
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "brellium_publish: " << e.what() << "\n";
    return 2;
  }
}
