// Shared pieces of the fault matrix: run counts, a client whose items carry their version so a
// half-replaced install shows, packages built with the administrator's tool, and the checks every
// case ends with (a working client, user files intact, nothing written outside the install root's
// state directory except the managed items).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "launcher/base/json_record.h"
#include "tests/support/fixture_server.h"
#include "tests/support/run_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/update_site.h"

extern char** environ;

namespace brellium::fault_matrix {

using brellium::testing::kPython;
using brellium::testing::launcher_options;
using brellium::testing::make_package;
using brellium::testing::Package;
using brellium::testing::ProcessOptions;
using brellium::testing::ProcessOutcome;
using brellium::testing::run_process;
using brellium::testing::slurp;
using brellium::testing::version_response;
using brellium::testing::write_file;

inline const std::string kOldVersion = "1.0.68";
inline const std::string kNewVersion = "1.0.70";

// The number of runs of a case: `default_runs` times BRELLIUM_FAULT_MATRIX_SCALE (a positive
// integer, 1 when unset).
inline int run_count(int default_runs) {
  const char* scale = std::getenv("BRELLIUM_FAULT_MATRIX_SCALE");
  int factor = scale ? std::atoi(scale) : 1;
  return default_runs * (factor > 0 ? factor : 1);
}

// Incompressible bytes from a seed.
inline std::string random_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; i += 4) {
    std::uint32_t v = rng();
    for (std::size_t k = 0; k < 4 && i + k < size; ++k) s[i + k] = static_cast<char>(v >> (8 * k));
  }
  return s;
}

// The managed items a client of the matrix has, each stamped with the client's version.
inline const std::vector<std::string>& stamped_items() {
  static const std::vector<std::string> items{"brellium_app", "资料", "validation", "run_app.py", "version.json"};
  return items;
}

struct ClientShape {
  std::string ui_engine = "html";
  std::size_t data_files = 0;      // extra incompressible files in 资料
  std::size_t data_file_size = 0;  // bytes each
};

// A client tree: run_app.py prints "client running <version>" and "client consistent" when every
// item carries the same version as version.json (else "client inconsistent" and status 9).
inline void make_client(const std::filesystem::path& dir, const std::string& version, const std::string& server_url,
                        const ClientShape& shape = {}) {
  Record v = Record::object();
  v["version"] = version;
  v["channel"] = "stable";
  if (!shape.ui_engine.empty()) v["ui_engine"] = shape.ui_engine;
  v["auth"] = {{"server_url", server_url}};
  write_file(dir / "version.json", v.dump(2) + "\n");
  const std::string quoted = Record(version).dump();
  write_file(dir / "brellium_app" / "__init__.py", "VERSION = " + quoted + "\n");
  write_file(dir / "资料" / "stamp.txt", version);
  write_file(dir / "validation" / "stamp.txt", version);
  std::string manifest;
  for (std::size_t i = 0; i < shape.data_files; ++i) {
    const std::string name = "table_" + std::to_string(i) + ".bin";
    write_file(dir / "资料" / name,
               random_bytes(shape.data_file_size, static_cast<std::uint32_t>(i * 7919 + version.size())));
    manifest += name + " " + std::to_string(shape.data_file_size) + "\n";
  }
  write_file(dir / "资料" / "manifest.txt", manifest);
  write_file(dir / "run_app.py",
             "import json, os, sys\n"
             "import brellium_app\n"
             "here = os.path.dirname(os.path.abspath(__file__))\n"
             "def stamp(*p):\n"
             "    with open(os.path.join(here, *p), encoding='utf-8') as f: return f.read()\n"
             "with open(os.path.join(here, 'version.json'), encoding='utf-8-sig') as f:\n"
             "    declared = json.load(f)['version']\n"
             "seen = {brellium_app.VERSION, stamp('资料', 'stamp.txt'), stamp('validation', 'stamp.txt'), " +
                 quoted +
                 ", declared}\n"
                 "for line in stamp('资料', 'manifest.txt').splitlines():\n"
                 "    name, size = line.split()\n"
                 "    p = os.path.join(here, '资料', name)\n"
                 "    if not os.path.isfile(p) or os.path.getsize(p) != int(size): seen.add('damaged ' + name)\n"
                 "print('client running ' + brellium_app.VERSION, flush=True)\n"
                 "if len(seen) != 1:\n"
                 "    print('client inconsistent ' + repr(sorted(seen)), flush=True)\n"
                 "    sys.exit(9)\n"
                 "print('client consistent', flush=True)\n");
}

// What an install root holds.
enum class RootState { old_client, new_client, inconsistent };

inline const char* state_name(RootState s) {
  switch (s) {
    case RootState::old_client: return "kept old";
    case RootState::new_client: return "updated";
    default: return "inconsistent";
  }
}

struct RootCheck {
  RootState state = RootState::inconsistent;
  std::string detail;  // what is wrong, for an inconsistent root
};

// Reads every stamp of the client in `root`.
inline RootCheck check_root(const std::filesystem::path& root) {
  RootCheck c;
  std::map<std::string, std::string> seen;
  try {
    seen["version.json"] = Record::parse(slurp(root / "version.json")).value("version", "<none>");
  } catch (...) {
    seen["version.json"] = std::filesystem::exists(root / "version.json") ? "<unreadable>" : "<missing>";
  }
  auto stamp = [&](const std::string& name, const std::filesystem::path& p) {
    seen[name] = std::filesystem::exists(p) ? slurp(p) : "<missing>";
  };
  std::string init = std::filesystem::exists(root / "brellium_app" / "__init__.py")
                         ? slurp(root / "brellium_app" / "__init__.py")
                         : "";
  seen["brellium_app"] = init.find(kNewVersion) != std::string::npos   ? kNewVersion
                         : init.find(kOldVersion) != std::string::npos ? kOldVersion
                                                                       : "<missing>";
  stamp("资料", root / "资料" / "stamp.txt");
  {
    // Every data file the item's manifest lists is there, whole.
    std::istringstream manifest(
        std::filesystem::exists(root / "资料" / "manifest.txt") ? slurp(root / "资料" / "manifest.txt") : "-");
    std::string name;
    std::uint64_t size = 0;
    while (manifest >> name) {
      std::error_code ec;
      if (!(manifest >> size) || std::filesystem::file_size(root / "资料" / name, ec) != size || ec) {
        seen["资料/" + name] = "<damaged>";
        break;
      }
    }
  }
  stamp("validation", root / "validation" / "stamp.txt");
  std::string run_app = std::filesystem::exists(root / "run_app.py") ? slurp(root / "run_app.py") : "";
  seen["run_app.py"] = run_app.find("\"" + kNewVersion + "\"") != std::string::npos   ? kNewVersion
                       : run_app.find("\"" + kOldVersion + "\"") != std::string::npos ? kOldVersion
                                                                                      : "<missing>";
  std::set<std::string> values;
  for (const auto& [k, v] : seen) values.insert(v);
  if (values.size() == 1 && *values.begin() == kOldVersion) {
    c.state = RootState::old_client;
  } else if (values.size() == 1 && *values.begin() == kNewVersion) {
    c.state = RootState::new_client;
  } else {
    for (const auto& [k, v] : seen) c.detail += k + "=" + v + " ";
  }
  return c;
}

// Every file below `dir` with its contents, leaving out the paths `skip` says to.
template <typename Skip>
std::map<std::string, std::string> tree_listing(const std::filesystem::path& dir, Skip skip) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (skip(it->path())) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    const std::string rel = std::filesystem::relative(it->path(), dir).string();
    if (it->is_symlink()) {
      out[rel] = "link:" + std::filesystem::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      out[rel] = slurp(it->path());
    } else {
      out[rel] = "dir";
    }
  }
  return out;
}

// Watches a test's work directory for writes the launcher must not make: everything below
// `work` except the install root's state directory and its managed items must stay as it was.
// The install root also holds user files, which must survive unchanged.
class NothingLost {
 public:
  NothingLost(std::filesystem::path work, std::filesystem::path root) : work_(std::move(work)), root_(std::move(root)) {
    write_file(root_ / "我的计算.txt", "user notes\n");
    write_file(root_ / "user_data" / "project.db", "user project data");
    write_file(root_ / "README_PYTHON.md.user", "not managed: only the exact name is\n");
    before_ = listing();
  }
  void reset_baseline() { before_ = listing(); }
  // Adds a failure when anything outside the allowed places changed; false then.
  bool expect_nothing_lost(const std::string& context) const {
    auto after = listing();
    if (after == before_) return true;
    for (const auto& [path, content] : before_) {
      auto it = after.find(path);
      if (it == after.end()) {
        ADD_FAILURE() << context << ": " << path << " disappeared";
      } else if (it->second != content) {
        ADD_FAILURE() << context << ": " << path << " changed";
      }
    }
    for (const auto& [path, content] : after)
      if (!before_.count(path)) ADD_FAILURE() << context << ": " << path << " appeared";
    return false;
  }

 private:
  std::map<std::string, std::string> listing() const {
    static const std::set<std::string> managed{"brellium_app",      "资料",
                                               "validation",        "run_app.py",
                                               "version.json",      "README_PYTHON.md",
                                               "launcher.py",       "brellium_launcher.exe",
                                               "START_WINDOWS.bat", "TEST_INSTRUCTIONS.txt",
                                               ".launcher"};
    return tree_listing(work_, [this](const std::filesystem::path& p) {
      return p.parent_path() == root_ && managed.count(p.filename().string()) > 0;
    });
  }
  std::filesystem::path work_;
  std::filesystem::path root_;
  std::map<std::string, std::string> before_;
};

// The client the launcher started, by its own words: "" when none started.
inline std::string started_client(const std::string& output) {
  auto at = output.find("client running ");
  if (at == std::string::npos) return "";
  auto end = output.find('\n', at);
  return output.substr(at + 15, end - at - 15);
}

// Starts the launcher without waiting, in a process group of its own, output to `out_file`,
// with the post-run pass skipped; `extra_env` entries ("NAME=value") replace inherited ones.
// Returns its process id, or -1.
inline pid_t spawn_launcher(const std::filesystem::path& exe, const std::filesystem::path& cwd,
                            const std::filesystem::path& out_file, const std::vector<std::string>& extra_env = {}) {
  std::vector<std::string> env;
  auto replaced = [&](const std::string& kv) {
    for (const auto& e : extra_env)
      if (kv.compare(0, e.find('=') + 1, e, 0, e.find('=') + 1) == 0) return true;
    return false;
  };
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    if (kv.rfind("BRELLIUM_LAUNCHER_", 0) != 0 && !replaced(kv)) env.push_back(kv);
  }
  env.push_back("BRELLIUM_LAUNCHER_SKIP_POST_RUN_UPDATE=1");
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string exe_text = exe.string();
  char* argv[] = {exe_text.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, exe_text.c_str(), &actions, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}

// Counts of outcomes for the table in docs/reliability.md, printed at the end of a case.
struct Tally {
  int runs = 0, updated = 0, kept_old = 0, inconsistent = 0, lost = 0;
  void add(RootState s) {
    ++runs;
    if (s == RootState::new_client)
      ++updated;
    else if (s == RootState::old_client)
      ++kept_old;
    else
      ++inconsistent;
  }
  std::string text() const {
    return "runs=" + std::to_string(runs) + " updated=" + std::to_string(updated) +
           " kept_old=" + std::to_string(kept_old) + " inconsistent=" + std::to_string(inconsistent) +
           " data_lost=" + std::to_string(lost);
  }
};

inline void report(const std::string& name, const Tally& t) {
  ::testing::Test::RecordProperty(name, t.text());
  std::printf("[fault matrix] %s: %s\n", name.c_str(), t.text().c_str());
  std::fflush(stdout);
}

}  // namespace brellium::fault_matrix
