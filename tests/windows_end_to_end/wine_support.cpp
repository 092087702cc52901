/*
 * Reads three environment variables once to find the cross-built launchers, the dependency prefix
 * and wine, and keeps the result, or the reason to skip, in one static WineSetup that the rest
 * consults. WineSession then fixes the process environment and starts a persistent wineserver,
 * which later wine programs share until TearDown ends it. Tests build an install root with
 * make_install_root and pass the same root and flavor to launch_under_wine, so that both agree on
 * the executable's name.
 */
#include "tests/windows_end_to_end/wine_support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <regex>

#include "tests/support/temp_dir.h"

extern char** environ;

namespace brellium::testing {

namespace fs = std::filesystem;

const WineSetup& wine_setup() {
  // The lambda runs on the first call only, so later changes to these variables have no effect.
  static const WineSetup setup = [] {
    WineSetup s;
    const char* bin = std::getenv("BRELLIUM_WINDOWS_BIN_DIR");
    const char* deps = std::getenv("BRELLIUM_WINDOWS_DEPS");
    const char* prefix = std::getenv("WINEPREFIX");
    if (!bin || !deps || !prefix || !*bin || !*deps || !*prefix) {
      s.skip_reason = "run by scripts/windows-tests (BRELLIUM_WINDOWS_BIN_DIR, BRELLIUM_WINDOWS_DEPS, WINEPREFIX)";
      return s;
    }
    s.bin_dir = bin;
    s.deps = deps;
    s.python = s.deps / "python-test";
    for (const fs::path& needed : {s.bin_dir / "brellium_launcher.exe", s.bin_dir / "brellium_launcher_dev.exe",
                                   s.deps / "bin" / "curl.exe", s.python / "python.exe", fs::path(WINE)}) {
      // The loop does not stop at the first gap: when several files are missing, the last one in
      // the list is reported.
      if (!fs::exists(needed)) s.skip_reason = needed.string() + " is missing";
    }
    if (s.skip_reason.empty()) {
      // At least one digit must follow the 3, so python3.dll does not match, while python313.dll
      // captures "13" and gives version "3.13".
      const std::regex versioned("python3([0-9]+)\\.dll");
      std::smatch m;
      for (const auto& entry : fs::directory_iterator(s.python)) {
        const std::string name = entry.path().filename().string();
        if (std::regex_match(name, m, versioned)) {
          s.python_dll = name;
          s.python_version = "3." + m[1].str();
        }
      }
      if (s.python_dll.empty()) s.skip_reason = "no python3XY.dll in " + s.python.string();
    }
    return s;
  }();
  return setup;
}

std::string windows_path(const fs::path& p) {
  // An absolute path starts with "/", so /tmp/a becomes Z:\tmp\a.
  std::string text = "Z:" + fs::absolute(p).string();
  for (char& c : text) {
    if (c == '/') c = '\\';
  }
  return text;
}

pid_t spawn_quietly(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // posix_spawn takes non-const char pointers. They point into this copy, which must stay alive
  // and unchanged until the call returns.
  std::vector<std::string> copy = argv;
  std::vector<char*> args;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so argv must be non-empty and begin with a full path.
  // Passing environ hands the child whatever SetUp has set or unset. The result is -1 on failure;
  // otherwise the caller has to reap the process.
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void wineserver_command(const char* option) {
  pid_t pid = spawn_quietly({WINESERVER, option});
  if (pid > 0) waitpid(pid, nullptr, 0);
}

void WineSession::SetUp() {
  if (!wine_setup().skip_reason.empty()) return;
  setenv("WINEDEBUG", "-all", 1);
  // Wine reads Unix file names, arguments and the environment in the locale's character set:
  // UTF-8, so that Chinese names cross unchanged.
  setenv("LC_ALL", "C.UTF-8", 1);
  setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1);  // no Mono or Gecko installer prompts
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  unsetenv("WINEPATH");
  // Must come last: the wineserver and the first wine program inherit the environment as it stands
  // here.
  start();
}

void WineSession::TearDown() {
  // The same test as in SetUp, so a skipped run never calls wineserver.
  if (wine_setup().skip_reason.empty()) wineserver_command("-k");
}

void WineSession::start() {
  pid_t pid = spawn_quietly({WINESERVER, "-p"});
  if (pid > 0) waitpid(pid, nullptr, 0);  // it goes to the background by itself
  // The first program of a fresh prefix copy sets wine's services up.
  ProcessOptions o;
  o.stdin_pipe = true;
  o.stop_when_child_ends = true;
  o.timeout = std::chrono::seconds(180);
  run_process({WINE, "cmd.exe", "/c", "echo ready"}, o);
}

fs::path launcher_executable(const fs::path& root, Flavor flavor) {
  return root / (flavor == Flavor::packaged ? "brellium_launcher.exe" : "brellium_launcher_dev.exe");
}

std::string python_stem() {
  const std::string& dll = wine_setup().python_dll;
  // Drops the four characters of ".dll"; needs a wine_setup() that found the DLL.
  return dll.substr(0, dll.size() - 4);
}

std::string embeddable_pth() {
  // The first two lines are search path entries, the zip and the root itself. The import line
  // stays commented out, so site is not loaded at startup.
  return python_stem() + ".zip\r\n.\r\n\r\n# Uncomment to run site.main() automatically\r\n#import site\r\n";
}

void make_install_root(const fs::path& root, Flavor flavor, bool with_python) {
  const WineSetup& w = wine_setup();
  fs::create_directories(root);
  // copy_file throws when the target exists, so each root can be filled only once.
  fs::copy_file(w.bin_dir / launcher_executable(root, flavor).filename(), launcher_executable(root, flavor));
  for (const auto& entry : fs::directory_iterator(w.deps / "bin")) {
    const std::string name = entry.path().filename().string();
    // A prefix match, so variants such as tcl86t.dll are taken too.
    if (name.rfind("tcl86", 0) == 0 || name.rfind("tk86", 0) == 0 || name == "zlib1.dll") {
      if (entry.path().extension() == ".dll") fs::copy_file(entry.path(), root / name);
    }
  }
  fs::create_directories(root / "tcl");
  fs::create_directory_symlink(w.deps / "lib" / "tcl8.6", root / "tcl" / "tcl8.6");
  fs::create_directory_symlink(w.deps / "lib" / "tk8.6", root / "tcl" / "tk8.6");
  // A development root gets no interpreter, even when with_python is true.
  if (flavor != Flavor::packaged || !with_python) return;
  for (const auto& entry : fs::directory_iterator(w.python)) {
    const std::string name = entry.path().filename().string();
    const std::string ext = entry.path().extension().string();
    if ((ext == ".dll" && name != "python3.dll") || ext == ".pyd") fs::copy_file(entry.path(), root / name);
  }
  // The standard library's entries; Lib\site-packages\ is the root's own, where an administrator
  // puts the application's third-party packages.
  fs::create_directories(root / "Lib" / "site-packages");
  for (const auto& entry : fs::directory_iterator(w.python / "Lib")) {
    // The real directory made above already has this name, and creating a link over it would
    // throw.
    if (entry.path().filename() == "site-packages") continue;
    // These are links into the shared dependency prefix: writing through one changes it for every
    // root.
    fs::create_symlink(entry.path(), root / "Lib" / entry.path().filename());
  }
  write_file(root / (python_stem() + "._pth"), embeddable_pth());
}

ProcessOutcome launch_under_wine(const fs::path& root, Flavor flavor, const fs::path& cwd, WineEnv env,
                                 const std::vector<std::string>& args, std::chrono::seconds timeout) {
  ProcessOptions o;
  o.env = std::move(env);
  for (const char* k : {"BRELLIUM_LAUNCHER_CHECK_ONLY", "BRELLIUM_LAUNCHER_DISABLE_PREFLIGHT_UPDATE",
                        "BRELLIUM_LAUNCHER_UPDATE_BEFORE_RUN", "BRELLIUM_LAUNCHER_SKIP_POST_RUN_UPDATE", "DISPLAY"}) {
    // emplace leaves an existing key alone, so a value the caller gave in env wins over the
    // removal.
    o.env.emplace(k, std::nullopt);  // no display: a notice must not wait for a click
  }
  o.cwd = cwd;
  o.timeout = timeout;
  o.stdin_pipe = true;
  o.stop_when_child_ends = true;
  std::vector<std::string> argv{WINE, launcher_executable(root, flavor).string()};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOutcome r = run_process(argv, o);
  // A non-fatal check: the test is marked failed, but the caller still receives the outcome.
  EXPECT_FALSE(r.timed_out) << r.output;
  return r;
}

}  // namespace brellium::testing
