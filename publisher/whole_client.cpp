// pack --whole-client: the checks of a complete client folder (launcher, runtime, Lib, tcl, the
// application's items) that would otherwise strand every client that installs it.
#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "launcher/base/errors.h"
#include "launcher/base/install_paths.h"
#include "launcher/base/text.h"
#include "launcher/install/client_entries.h"
#include "publisher/publisher.h"

namespace brellium::publisher {

namespace {

std::string read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw PublishError("cannot read " + path_to_utf8(file));
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::uint32_t little_endian(const std::string& bytes, std::size_t at, std::size_t width) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < width; ++i)
    value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  return value;
}

// Why `bytes` is not a 64-bit x86 Windows program, or "".
std::string not_a_windows_program(const std::string& bytes) {
  if (bytes.size() < 0x40 || bytes.compare(0, 2, "MZ") != 0) return "has no MZ header";
  const std::uint32_t pe = little_endian(bytes, 0x3c, 4);
  if (pe > bytes.size() || bytes.size() - pe < 6 || bytes.compare(pe, 4, std::string("PE\0\0", 4)) != 0)
    return "has no PE header";
  const std::uint32_t machine = little_endian(bytes, pe + 4, 2);
  if (machine != 0x8664) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04x", machine);
    return std::string("is built for machine ") + text + ", not x64 (0x8664)";
  }
  return "";
}

// The ELF machine of this build, which a Linux client's launcher must match.
constexpr std::uint32_t kElfMachine =
#if defined(__x86_64__)
    62;
#elif defined(__aarch64__)
    183;
#else
    0;
#endif

std::string not_a_linux_program(const std::string& bytes) {
  if (bytes.size() < 20 || bytes.compare(0, 4,
                                         "\x7f"
                                         "ELF") != 0)
    return "is not an ELF program";
  if (bytes[4] != 2 || bytes[5] != 1) return "is not a 64-bit little-endian ELF program";
  const std::uint32_t type = little_endian(bytes, 16, 2);
  if (type != 2 && type != 3) return "is not an executable ELF file";
  if (little_endian(bytes, 18, 2) != kElfMachine) return "is built for another architecture than this build's";
  return "";
}

// The runtime library the launcher names ("python313.dll"), found among its bytes: the name of
// its delay-loaded import. "" when it names none.
std::string runtime_named_by(const std::string& bytes) {
  const std::string lower = to_lower_ascii(bytes);
  for (std::size_t at = lower.find("python3"); at != std::string::npos; at = lower.find("python3", at + 1)) {
    std::size_t end = at + 7;
    while (end < lower.size() && end - at < 10 && std::isdigit(static_cast<unsigned char>(lower[end]))) ++end;
    if (end > at + 7 && lower.compare(end, 4, ".dll") == 0) return lower.substr(at, end + 4 - at);
  }
  return "";
}

}  // namespace

void check_whole_client_tree(const fs::path& client_dir, const std::vector<std::string>& top_level, bool signed_release,
                             bool clients_trust_a_key) {
  if (!clients_trust_a_key) {
    throw PublishError(
        "a whole-client release needs update.public_key in the client's version.json: clients must trust a key, or "
        "anyone could replace their launcher");
  }
  if (!signed_release) throw PublishError("a whole-client release must be signed (--key)");
  const bool windows = fs::exists(client_dir / "brellium_launcher.exe");
  const bool linux_client = !windows && fs::is_regular_file(client_dir / "brellium_launcher");
  if (!windows && !linux_client) {
    throw PublishError(
        "the whole-client tree has no launcher (brellium_launcher.exe): clients would have none to start");
  }
  const std::string launcher_name = windows ? "brellium_launcher.exe" : "brellium_launcher";
  const std::string launcher = read_bytes(client_dir / launcher_name);
  const std::string fault = windows ? not_a_windows_program(launcher) : not_a_linux_program(launcher);
  if (!fault.empty()) throw PublishError("the whole-client tree's " + launcher_name + " " + fault);
  std::vector<std::string> owned;
  try {
    owned = whole_client_items(client_dir, install_paths_at(client_dir));
  } catch (const Failure& e) {
    throw PublishError(std::string("the client tree fails the launcher's package validation: ") + e.what());
  }
  if (std::find(owned.begin(), owned.end(), launcher_name) == owned.end()) {
    throw PublishError("the whole-client tree's version.json client_entries does not name " + launcher_name);
  }
  std::vector<std::string> unowned;
  for (const std::string& name : top_level) {
    if (std::find(owned.begin(), owned.end(), name) == owned.end()) unowned.push_back(name);
  }
  if (!unowned.empty()) {
    std::string list;
    for (const auto& n : unowned) list += (list.empty() ? "" : ", ") + n;
    throw PublishError("the client tree holds top-level items its client_entries does not name: " + list);
  }
  if (!windows) return;  // a Linux client's launcher uses the system's Python
  const std::string bound = runtime_named_by(launcher);
  if (bound.empty()) throw PublishError("the whole-client tree's brellium_launcher.exe names no Python runtime");
  for (const std::string& name : top_level) {
    const std::string lower = to_lower_ascii(name);
    if (lower.rfind("python3", 0) == 0 && lower.size() > 11 && lower.compare(lower.size() - 4, 4, ".dll") == 0 &&
        lower != bound) {
      throw PublishError("the whole-client tree's runtime " + name + " differs from the launcher's " + bound);
    }
  }
  if (std::none_of(top_level.begin(), top_level.end(),
                   [&](const std::string& n) { return to_lower_ascii(n) == bound; }))
    throw PublishError("the whole-client tree has no " + bound + ", the runtime its launcher loads");
}

}  // namespace brellium::publisher
