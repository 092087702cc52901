// pack --whole-client: the checks of a complete client folder (launcher, runtime, Lib, tcl, the
// application's items) that would otherwise strand every client that installs it.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "launcher/base/errors.h"
#include "launcher/base/install_paths.h"
#include "launcher/base/text.h"
#include "launcher/install/client_entries.h"
#include "launcher/install/zip_directory.h"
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

// Why the Windows program `bytes` holds less than its headers say it has, or "": its headers,
// every section's data and the Authenticode signature (the security directory, a file offset)
// must lie within the file. A download or a copy cut short shows here before any client loads it.
std::string truncated(const std::string& bytes) {
  const std::uint64_t pe = little_endian(bytes, 0x3c, 4);
  const std::uint64_t size = bytes.size();
  std::uint64_t end = pe + 24;
  if (end > size)
    return "is truncated: its headers end at " + std::to_string(end) + " bytes, the file has " + std::to_string(size);
  const std::uint64_t sections = little_endian(bytes, pe + 6, 2);
  const std::uint64_t optional_size = little_endian(bytes, pe + 20, 2);
  const std::uint64_t table = pe + 24 + optional_size;
  end = table + 40 * sections;
  if (end > size)
    return "is truncated: its headers end at " + std::to_string(end) + " bytes, the file has " + std::to_string(size);
  for (std::uint64_t i = 0; i < sections; ++i) {
    const std::uint64_t raw_size = little_endian(bytes, table + 40 * i + 16, 4);
    const std::uint64_t raw_at = little_endian(bytes, table + 40 * i + 20, 4);
    if (raw_size != 0) end = std::max(end, raw_at + raw_size);
  }
  // PE32+ (magic 0x20b): the data directories follow 112 bytes of the optional header; the fifth
  // is the security directory.
  const std::uint64_t optional = pe + 24;
  if (optional_size >= 112 + 5 * 8 && little_endian(bytes, optional, 2) == 0x20b &&
      little_endian(bytes, optional + 108, 4) >= 5) {
    const std::uint64_t signature_at = little_endian(bytes, optional + 112 + 4 * 8, 4);
    const std::uint64_t signature_size = little_endian(bytes, optional + 112 + 4 * 8 + 4, 4);
    if (signature_size != 0) end = std::max(end, signature_at + signature_size);
  }
  if (end > size)
    return "is truncated: its sections end at " + std::to_string(end) + " bytes, the file has " + std::to_string(size);
  return "";
}

// Why `bytes` is not a 64-bit x86 Windows DLL held whole, or "".
std::string not_a_windows_dll(const std::string& bytes) {
  std::string fault = not_a_windows_program(bytes);
  if (fault.empty()) fault = truncated(bytes);
  if (!fault.empty()) return fault;
  const std::uint32_t characteristics = little_endian(bytes, little_endian(bytes, 0x3c, 4) + 22, 2);
  if ((characteristics & 0x2000) == 0) return "is a program, not a DLL";
  return "";
}

// The entry of `dir` named `name` as Windows finds it (letter case ignored), or "".
fs::path entry_of(const fs::path& dir, const std::string& name) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (to_lower_ascii(path_to_utf8(it->path().filename())) == to_lower_ascii(name)) return it->path();
  }
  return {};
}

// Whether the names `names` (of a folder or of a ZIP archive's members, "/" between components)
// hold the modules the interpreter needs before anything else: os and the encodings package.
bool names_start_modules(const std::vector<std::string>& names) {
  const auto has = [&](const std::string& module) {
    return std::any_of(names.begin(), names.end(), [&](const std::string& name) {
      return to_lower_ascii(name) == module + ".py" || to_lower_ascii(name) == module + ".pyc";
    });
  };
  return has("os") && has("encodings/__init__");
}

// The standard library of the runtime `dll` ("python313.dll"): the launcher sets the runtime's
// home to the install root, where Python looks for Lib\os.py or for the ZIP archive named after
// the DLL (python313.zip).
void check_standard_library(const fs::path& client_dir, const std::string& dll) {
  const std::string zip_name = dll.substr(0, dll.size() - 4) + ".zip";
  const fs::path lib = entry_of(client_dir, "Lib");
  if (!lib.empty()) {
    std::vector<std::string> names;
    for (const char* file : {"os.py", "os.pyc"}) {
      if (!entry_of(lib, file).empty()) names.push_back(file);
    }
    const fs::path encodings = entry_of(lib, "encodings");
    for (const char* file : {"__init__.py", "__init__.pyc"}) {
      if (!encodings.empty() && !entry_of(encodings, file).empty()) names.push_back(std::string("encodings/") + file);
    }
    if (names_start_modules(names)) return;
  }
  const fs::path zip = entry_of(client_dir, zip_name);
  if (zip.empty()) {
    throw PublishError("the whole-client tree has no standard library for " + dll + ": neither Lib\\os.py with " +
                       "Lib\\encodings\\ nor " + zip_name);
  }
  const std::string bytes = read_bytes(zip);
  std::vector<std::string> names;
  try {
    const auto members = read_zip_directory(bytes.size(), [&](std::uint64_t at, std::size_t n) {
      return at >= bytes.size() ? std::string() : bytes.substr(at, n);
    });
    for (const ZipMember& member : members) names.push_back(member.name);
  } catch (const Failure& e) {
    throw PublishError("the whole-client tree's " + zip_name + " is not a readable ZIP archive: " + e.what());
  }
  if (!names_start_modules(names)) {
    throw PublishError("the whole-client tree's " + zip_name + " holds no os module and encodings package");
  }
}

// A python3XY._pth beside the runtime lists the module folders of the embeddable package's own
// python.exe, relative to the tree: one that leads outside it (an absolute path, a drive, "..")
// works only on the machine the tree was built on.
void check_path_file(const fs::path& client_dir, const std::string& dll) {
  const std::string pth_name = dll.substr(0, dll.size() - 4) + "._pth";
  const fs::path pth = entry_of(client_dir, pth_name);
  if (pth.empty()) return;
  std::string text = read_bytes(pth);
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#' || line.rfind("import ", 0) == 0) continue;
    bool outside = line[0] == '/' || line[0] == '\\' || line.find(':') != std::string::npos;
    int depth = 0;
    for (std::size_t at = 0; !outside && at <= line.size();) {
      std::size_t cut = line.find_first_of("/\\", at);
      if (cut == std::string::npos) cut = line.size();
      const std::string part = line.substr(at, cut - at);
      if (part == "..") {
        outside = --depth < 0;
      } else if (!part.empty() && part != ".") {
        ++depth;
      }
      at = cut + 1;
    }
    if (outside) throw PublishError("the whole-client tree's " + pth_name + " names a path outside the tree: " + line);
  }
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
  const auto runtime = std::find_if(top_level.begin(), top_level.end(),
                                    [&](const std::string& n) { return to_lower_ascii(n) == bound; });
  if (runtime == top_level.end())
    throw PublishError("the whole-client tree has no " + bound + ", the runtime its launcher loads");
  const std::string dll_fault = not_a_windows_dll(read_bytes(client_dir / path_from_utf8(*runtime)));
  if (!dll_fault.empty()) throw PublishError("the whole-client tree's runtime " + *runtime + " " + dll_fault);
  check_standard_library(client_dir, bound);
  check_path_file(client_dir, bound);
}

}  // namespace brellium::publisher
