// Whole-client releases under wine against nginx: the packaged brellium_launcher.exe with the test
// runtime updated by a site written by `brellium_publish pack --whole-client`. The new launcher
// proves it starts (its self-check from the staged folder) before the old one is given up; the
// application of that start already runs the new runtime and libraries, in the old launcher's
// image; the next start runs the new launcher. A release that cannot start is refused whole.
//
// Two launcher builds are told apart by what the running image holds, not by the file at its
// path (on Windows that is the new one while the old image runs): build B is build A with its
// version resource's FileVersion string patched, and the application reads that resource from
// its own process's memory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "launcher/base/json_record.h"
#include "tests/support/nginx_site_test.h"
#include "tests/windows_end_to_end/wine_support.h"

namespace fs = std::filesystem;
using brellium::Record;
using brellium::testing::Flavor;
using brellium::testing::launch_under_wine;
using brellium::testing::make_install_root;
using brellium::testing::make_key_pair;
using brellium::testing::NginxSiteTest;
using brellium::testing::ProcessOutcome;
using brellium::testing::run_process;
using brellium::testing::run_publisher;
using brellium::testing::slurp;
using brellium::testing::windows_path;
using brellium::testing::wine_setup;
using brellium::testing::write_file;

namespace {

// The application prints its release, its library's version (Lib\site-packages), the runtime's
// (a file of Lib\) and the FileVersion of the launcher image it runs in, read from memory.
const char* kRunApp =
    "import ctypes, brellium_app, brellium_extra, brellium_runtime_release\n"
    "k = ctypes.WinDLL('kernel32')\n"
    "for f, args in (('FindResourceW', 3), ('LoadResource', 2), ('LockResource', 1), ('SizeofResource', 2)):\n"
    "    getattr(k, f).argtypes = [ctypes.c_void_p] * args\n"
    "    getattr(k, f).restype = ctypes.c_void_p\n"
    "found = k.FindResourceW(None, 1, 16)\n"
    "data = ctypes.string_at(k.LockResource(k.LoadResource(None, found)), k.SizeofResource(None, found))\n"
    "key = 'FileVersion'.encode('utf-16-le') + b'\\0\\0'\n"
    "i = data.index(key) + len(key)\n"
    "while data[i:i + 2] == b'\\0\\0': i += 2\n"
    "j = i\n"
    "while data[j:j + 2] != b'\\0\\0': j += 2\n"
    "print('client running %s extra %d runtime %d launcher %s' % (brellium_app.VERSION, brellium_extra.VERSION,\n"
    "      brellium_runtime_release.RELEASE, data[i:j].decode('utf-16-le')), flush=True)\n";

// Where the FileVersion string's value lies in an executable's bytes (its key in UTF-16LE, then
// the padding to a 4-byte boundary), and its length in bytes.
std::pair<std::size_t, std::size_t> file_version_at(const std::string& exe) {
  std::string key;
  for (char c : std::string("FileVersion")) key += std::string{c, '\0'};
  key += std::string(2, '\0');
  std::size_t i = exe.find(key);
  if (i == std::string::npos) return {0, 0};
  i += key.size();
  while (exe.compare(i, 2, std::string(2, '\0')) == 0) i += 2;
  std::size_t end = i;
  while (exe.compare(end, 2, std::string(2, '\0')) != 0) end += 2;
  return {i, end - i};
}

std::string file_version(const std::string& exe) {
  const auto [at, size] = file_version_at(exe);
  std::string text;
  for (std::size_t i = 0; i < size; i += 2) text += exe[at + i];
  return text;
}

// The same build with another FileVersion of the same length (its last digit changed).
std::string other_build(const std::string& exe) {
  const auto [at, size] = file_version_at(exe);
  std::string patched = exe;
  if (size == 0) return patched;
  char& last = patched[at + size - 2];
  last = last == '9' ? '8' : static_cast<char>(last + 1);
  return patched;
}

struct Release {
  std::string version;
  std::string launcher;  // the bytes of brellium_launcher.exe
  int number;            // of the library in Lib\site-packages and of the runtime's changed file
  std::vector<std::string> self_check_modules = {"brellium_extra"};
};

class WholeClientUnderWine : public NginxSiteTest {
 protected:
  void SetUp() override {
    if (!wine_setup().skip_reason.empty()) GTEST_SKIP() << wine_setup().skip_reason;
    NginxSiteTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    key_ = make_key_pair(key_file("k1.pub"), key_file("k1.key"));
    ASSERT_FALSE(key_.empty());
    build_a_ = slurp(wine_setup().bin_dir / "brellium_launcher.exe");
    build_b_ = other_build(build_a_);
    ASSERT_NE(file_version(build_b_), file_version(build_a_)) << "no FileVersion in the launcher's resources";
  }

  fs::path key_file(const char* name) { return tmp_.path() / "keys" / name; }

  // The client `r` in `dir`: the application's items, the launcher, the test runtime (its DLL, its
  // extension modules, the embeddable package's ._pth, a copy of Lib\ with a file of this release),
  // Tcl/Tk's DLLs and the application's library in Lib\site-packages. Its version.json names each
  // of these in client_entries; what an install root has besides (Tcl's script library, zlib1.dll)
  // is not the release's.
  void make_client(const fs::path& dir, const Release& r) {
    const auto& w = wine_setup();
    brellium::testing::make_client(dir, r.version, nginx_->base_url());
    write_file(dir / "run_app.py", kRunApp);
    write_file(dir / "brellium_launcher.exe", r.launcher);
    Record entries =
        Record::array({"brellium_launcher.exe", "Lib", w.python_dll, brellium::testing::python_stem() + "._pth"});
    for (const auto& entry : fs::directory_iterator(w.python)) {
      if (entry.path().extension() != ".pyd") continue;
      fs::copy_file(entry.path(), dir / entry.path().filename(), fs::copy_options::overwrite_existing);
      entries.push_back(entry.path().filename().string());
    }
    fs::copy_file(w.python / w.python_dll, dir / w.python_dll, fs::copy_options::overwrite_existing);
    // Tcl/Tk's DLLs too: the launcher has loaded Tcl's for the progress window while it installs.
    for (const char* tcl : {"tcl86.dll", "tk86.dll"}) {
      fs::copy_file(w.deps / "bin" / tcl, dir / tcl, fs::copy_options::overwrite_existing);
      entries.push_back(tcl);
    }
    write_file(dir / (brellium::testing::python_stem() + "._pth"), brellium::testing::embeddable_pth());
    fs::remove_all(dir / "Lib");
    fs::create_directories(dir / "Lib");
    for (const auto& entry : fs::directory_iterator(w.python / "Lib")) {
      if (entry.path().filename() != "site-packages")
        fs::copy(entry.path(), dir / "Lib" / entry.path().filename(), fs::copy_options::recursive);
    }
    write_file(dir / "Lib" / "brellium_runtime_release.py", "RELEASE = " + std::to_string(r.number) + "\n");
    write_file(dir / "Lib" / "site-packages" / "brellium_extra" / "__init__.py",
               "VERSION = " + std::to_string(r.number) + "\n");
    Record v = Record::parse(slurp(dir / "version.json"));
    v["update"] = {{"public_key", key_}};
    v["client_entries"] = entries;
    v["self_check_modules"] = r.self_check_modules;
    write_file(dir / "version.json", v.dump(2) + "\n");
  }

  // A fresh install root of 1.0.70 with launcher build A, the library and the runtime at 1.
  void install_old_client() {
    fs::remove_all(root_);
    make_install_root(root_, Flavor::packaged, false);
    make_client(root_, {"1.0.70", build_a_, 1});
  }

  // The client tree of the release 1.0.71 with `r`'s launcher, library and runtime at 2; `alter`
  // changes it after.
  fs::path release_tree(const Release& r, const std::function<void(const fs::path&)>& alter = {}) {
    const fs::path tree = tmp_.path() / "client-1.0.71";
    fs::remove_all(tree);
    make_client(tree, r);
    if (alter) alter(tree);
    return tree;
  }

  void clear_site() {
    for (const char* dir : {"api", "files"}) fs::remove_all(site_ / dir);
  }

  std::vector<std::string> pack_arguments() { return {"--key", key_file("k1.key").string(), "--whole-client"}; }

  // The site offers `tree` as the signed whole-client release 1.0.71 although the publisher
  // refuses it: a valid release is packed, then its package is replaced by `tree` zipped as it is,
  // and the response, with the new digest and size (and no chunk map), signed again with the
  // minisign tool.
  void carry_unchecked(const fs::path& tree, const Release& valid) {
    pack(release_tree(valid), pack_arguments());
    const brellium::testing::Package p = brellium::testing::make_unchecked_package(tree, tmp_.path() / "unchecked");
    const fs::path package = site_ / "files" / "brellium_client_1.0.71.zip";
    ASSERT_TRUE(fs::exists(package));
    write_file(package, p.zip_bytes);
    Record offer = Record::parse(slurp(response()));
    offer["sha256"] = p.sha256;
    offer["size"] = static_cast<std::uint64_t>(p.zip_bytes.size());
    offer.erase("chunk_map_url");
    offer.erase("chunk_map_sha256");
    write_file(response(), offer.dump(2) + "\n");
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    ProcessOutcome m = run_process(
        {"/usr/bin/minisign", "-S", "-s", key_file("k1.key").string(), "-m", response().string(), "-x",
         (site_ / "api" / "app" / "version.minisig").string(), "-t",
         "timestamp:" + std::to_string(now) + "\texpires:" + std::to_string(now + 86400) + "\tchannel:stable"});
    ASSERT_EQ(m.exit_status, 0) << m.output;
  }

  // The launcher of the install root under wine, with the preflight pass only.
  ProcessOutcome launch() {
    return launch_under_wine(root_, Flavor::packaged, tmp_.path(), {{"BRELLIUM_LAUNCHER_SKIP_POST_RUN_UPDATE", "1"}});
  }

  // What the application prints for a release in a launcher build.
  std::string running(const std::string& version, int number, const std::string& build) {
    return "client running " + version + " extra " + std::to_string(number) + " runtime " + std::to_string(number) +
           " launcher " + file_version(build) + "\r\n";
  }

  std::string key_;
  std::string build_a_;
  std::string build_b_;
};

TEST_F(WholeClientUnderWine, TheNewLauncherAndRuntimeAreInstalledAfterTheSelfCheck) {
  install_old_client();
  pack(release_tree({"1.0.71", build_b_, 2}), pack_arguments());

  ProcessOutcome r = launch();
  EXPECT_EQ(r.exit_status, 0) << r.output;
  // The application of that same start imports the new library and runtime file, in build A.
  EXPECT_NE(r.output.find(running("1.0.71", 2, build_a_)), std::string::npos) << r.output;
  EXPECT_EQ(installed_version(), "1.0.71");
  const std::regex self_check(
      "\\] Self-check of the new launcher passed: brellium_launcher self-check passed: Python " +
      wine_setup().python_version + "\\.[0-9]+, 3 modules\r\n");
  EXPECT_TRUE(std::regex_search(log_text(), self_check)) << log_text();
  EXPECT_TRUE(slurp(root_ / "brellium_launcher.exe") == build_b_);
  EXPECT_TRUE(slurp(root_ / "brellium_launcher.previous.exe") == build_a_);
  // The running image was renamed aside, not overwritten; Windows lets nothing remove it yet.
  bool aside = false;
  for (const auto& entry : fs::recursive_directory_iterator(root_ / ".launcher" / "replacing")) {
    if (entry.path().filename() == "brellium_launcher.exe") aside = slurp(entry.path()) == build_a_;
  }
  EXPECT_TRUE(aside);
  EXPECT_EQ(log_text().find("New launcher started"), std::string::npos) << log_text();

  // The next start runs build B, which records that it started, and removes what the installation
  // left.
  r = launch();
  EXPECT_EQ(r.exit_status, 0) << r.output;
  EXPECT_NE(r.output.find(running("1.0.71", 2, build_b_)), std::string::npos) << r.output;
  EXPECT_FALSE(fs::exists(root_ / ".launcher" / "replacing")) << log_text();
  EXPECT_NE(log_text().find("] New launcher started: 1.0.71\r\n"), std::string::npos) << log_text();
}

// A release that cannot prove it starts is refused whole and the old client starts as it is.
// Those the publisher refuses too are carried by a site built around it.
TEST_F(WholeClientUnderWine, AReleaseThatCannotStartIsRefusedAndTheOldClientStarts) {
  if (access("/usr/bin/minisign", X_OK) != 0) GTEST_SKIP() << "minisign is not installed";
  const std::string dll = wine_setup().python_dll;
  const std::string staging = windows_path(root_ / ".launcher" / "staging");
  const std::string failed = "] Preflight update failed: self-check of the new launcher ";
  struct Case {
    const char* what;
    Release release;
    std::function<void(const fs::path&)> alter;
    std::string publisher_refusal;  // empty: the publisher packs it
    std::string logged;
  } cases[] = {
      {"truncated",
       {"1.0.71", build_b_.substr(0, build_b_.size() - 16384), 2},
       {},
       "",
       failed + "cannot start: cannot start " + staging + "\\brellium_launcher.exe: "},
      {"not a program",
       {"1.0.71", "not a program\r\n", 2},
       {},
       "brellium_launcher.exe has no MZ header",
       failed + "cannot start: cannot start " + staging + "\\brellium_launcher.exe: "},
      {"its self-check fails",
       {"1.0.71", build_b_, 2, {"brellium_extra", "module_the_release_forgot"}},
       {},
       "",
       failed + "failed (status 4): brellium_launcher self-check failed: cannot import module_the_release_forgot: No "
                "module named 'module_the_release_forgot'\r\n"},
      {"another minor version of the runtime",
       {"1.0.71", build_b_, 2},
       [&](const fs::path& tree) {
         fs::rename(tree / dll, tree / "python312.dll");
         Record v = Record::parse(slurp(tree / "version.json"));
         for (Record& entry : v["client_entries"]) {
           if (entry == dll) entry = "python312.dll";
         }
         write_file(tree / "version.json", v.dump(2) + "\n");
       },
       "runtime python312.dll differs from the launcher's " + dll,
       failed + "failed (status 4): brellium_launcher self-check failed: " + dll + " cannot be loaded from " + staging +
           ": Windows error 126 ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    install_old_client();
    clear_site();
    const fs::path tree = release_tree(c.release, c.alter);
    if (!c.publisher_refusal.empty()) {
      std::vector<std::string> args{"pack", tree.string(), "--site", (tmp_.path() / "refused-site").string()};
      for (const std::string& a : pack_arguments()) args.push_back(a);
      ProcessOutcome refused = run_publisher(args);
      EXPECT_NE(refused.exit_status, 0) << refused.output;
      EXPECT_NE(brellium::testing::unwrapped(refused.output).find(c.publisher_refusal), std::string::npos)
          << refused.output;
      const fs::path kept = tmp_.path() / "unchecked-tree";
      fs::remove_all(kept);
      fs::rename(tree, kept);
      carry_unchecked(kept, {"1.0.71", build_b_, 2});
      if (HasFatalFailure()) return;
    } else {
      pack(tree, pack_arguments());
    }
    ProcessOutcome r = launch();
    EXPECT_EQ(r.exit_status, 0) << r.output;
    EXPECT_NE(r.output.find(running("1.0.70", 1, build_a_)), std::string::npos) << r.output;
    EXPECT_EQ(installed_version(), "1.0.70");
    EXPECT_TRUE(slurp(root_ / "brellium_launcher.exe") == build_a_);
    EXPECT_FALSE(fs::exists(root_ / "brellium_launcher.previous.exe"));
    EXPECT_NE(log_text().find(c.logged), std::string::npos) << log_text();
  }
}

}  // namespace
