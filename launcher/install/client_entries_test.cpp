/*
 * Runs whole_client_items over a table of `client_entries` values against one small package on
 * disk. Each row rewrites the package's version.json and then expects either the managed items
 * followed by the row's extra names, or a LauncherError with the row's exact text. The package's
 * files are written once and shared by the rows, so a row differs from the next only in that JSON.
 */
#include "launcher/install/client_entries.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launcher/base/errors.h"
#include "launcher/install/install_package.h"
#include "tests/support/temp_dir.h"

namespace brellium {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// The entries a whole-client package owns follow the managed items; every name that could reach
// outside the install root, into the state directory, or is not in the package refuses it.
TEST(ClientEntries, OnlyTopLevelEntriesThePackageHoldsAreOwned) {
  TempDir tmp;
  const fs::path package = tmp.path() / "package";
  write_file(package / "brellium_launcher", "x");
  write_file(package / "Lib" / "os.py", "");
  // The package really holds this directory, so the ".launcher" row is refused for its name and
  // not because the entry is lacking.
  write_file(package / ".launcher" / "x", "");
  const InstallPaths paths = install_paths_at(tmp.path() / "root");
  struct Case {
    const char* entries;  // JSON, "" for no member
    // Names expected after the managed items. The second row lists run_app.py but expects just the
    // other two, so a listed name does not have to show up here.
    std::vector<std::string> extra;
    const char* failure;  // "" when accepted
  } cases[] = {
      {"", {}, ""},
      {R"(["brellium_launcher", "Lib", "run_app.py"])", {"brellium_launcher", "Lib"}, ""},
      {R"(["Lib", "Lib"])", {}, "names an entry twice: Lib"},
      {R"(["../outside"])", {}, "names a path, not a top-level entry: ../outside"},
      {R"(["/etc"])", {}, "names a path, not a top-level entry: /etc"},
      {R"(["C:"])", {}, "names a path, not a top-level entry: C:"},
      {R"(["Lib\\os.py"])", {}, "names a path, not a top-level entry: Lib\\os.py"},
      {R"([".."])", {}, "names no top-level entry: .."},
      {R"([""])", {}, "names an empty entry: "},
      {R"([".launcher"])", {}, "names the state directory: .launcher"},
      {R"(["tcl"])", {}, "names an entry it lacks: tcl"},
      {R"(["a\nb"])", {}, "names an entry with a control character: a\nb"},
      {R"("Lib")", {}, "is not a list of names"},
      {R"([1])", {}, "is not a list of names"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entries);
    std::string json = R"({"version": "1.0.71")";
    // An empty string leaves the member out altogether, which is accepted and yields the managed
    // items alone.
    if (*c.entries != '\0') json += std::string(R"(, "client_entries": )") + c.entries;
    write_file(package / "version.json", json + "}");
    if (*c.failure == '\0') {
      std::vector<std::string> expected(MANAGED_ITEMS.begin(), MANAGED_ITEMS.end());
      expected.insert(expected.end(), c.extra.begin(), c.extra.end());
      EXPECT_EQ(whole_client_items(package, paths), expected);
      continue;
    }
    try {
      whole_client_items(package, paths);
      // Records the failure without throwing, so the handler below cannot swallow it.
      ADD_FAILURE() << "accepted";
    } catch (const LauncherError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("update package version.json client_entries ") + c.failure);
    }
  }
}

}  // namespace
}  // namespace brellium
