// safe_extract on arbitrary bytes. The archive lies at <tmp>/in.zip and is unpacked into
// <tmp>/a/target. Properties: only the documented failure kinds come out; nothing is ever
// written outside the target (<tmp>/a holds nothing but it, <tmp> nothing but in.zip and a); no
// link is ever created inside it; an archive refused for unsafe names leaves the target empty.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "launcher/base/errors.h"
#include "launcher/install/package_extract.h"
#include "tests/fuzz/fuzz_support.h"

using namespace brellium;
namespace fs = std::filesystem;

namespace {

struct Scratch {
  fs::path base, zip, outer, target;
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "brellium-fuzz-extract-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    base = pattern;
    zip = base / "in.zip";
    outer = base / "a";
    target = outer / "target";
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
};

Scratch& scratch() {
  static Scratch s;  // one directory per fuzzing process, removed at exit
  return s;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool holds_links(const fs::path& dir) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->is_symlink()) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Scratch& s = scratch();
  std::error_code ec;
  fs::remove_all(s.outer, ec);
  {
    std::ofstream out(s.zip, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) std::abort();
  }

  bool unsafe = false;
  try {
    safe_extract(s.zip, s.target);
  } catch (const LauncherError& e) {
    FUZZ_CHECK(std::string(e.what()) == "update package contains unsafe paths");
    unsafe = true;
  } catch (const BadArchiveError&) {
  } catch (const IoError&) {
    // For example a file member followed by a member below it.
  }

  FUZZ_CHECK(names_in(s.outer) == std::vector<std::string>{"target"});
  FUZZ_CHECK((names_in(s.base) == std::vector<std::string>{"a", "in.zip"}));
  FUZZ_CHECK(!holds_links(s.target));
  if (unsafe) FUZZ_CHECK(names_in(s.target).empty());
  return 0;
}
