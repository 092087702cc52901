// The first-installation programs of scripts/windows-setup under wine: Setup.exe (NSIS) and the
// MSI (wixl) made from the folder scripts/windows-dist writes, signed with a throw-away CA made
// here with openssl. Each test that runs wine has a wine prefix of its own (a copy of the Windows
// stage's template) whose Windows user is "张 三", so the profile path holds Chinese characters and
// a space; programs run with their three standard streams on pipes, against the fixture server on
// 127.0.0.1 that the shipped folder's version.json names.
//
// scripts/windows-tests runs this program with
//   BRELLIUM_WINDOWS_BIN_DIR, BRELLIUM_WINDOWS_BUILD_DIR  the cross build and its executables
//   BRELLIUM_WINDOWS_DEPS     the dependency prefix of scripts/windows-deps
//   BRELLIUM_WINE_TEMPLATE    a prepared wine prefix to copy
// and BRELLIUM_SETUP_SCREENSHOT (optional) naming where the Setup window's picture goes.
// Without them, or without makensis, wixl, msitools, osslsigncode or openssl, every test is skipped.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "launcher/base/json_record.h"
#include "launcher/install/install_package.h"
#include "tests/support/background.h"
#include "tests/support/fixture_server.h"
#include "tests/support/run_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/update_site.h"
#include "tests/support/xvfb_display.h"

namespace fs = std::filesystem;
using brellium::Record;
using brellium::testing::Background;
using brellium::testing::FixtureServer;
using brellium::testing::installed_version;
using brellium::testing::make_client;
using brellium::testing::make_package;
using brellium::testing::Package;
using brellium::testing::ProcessOptions;
using brellium::testing::ProcessOutcome;
using brellium::testing::run_process;
using brellium::testing::ServeOptions;
using brellium::testing::slurp;
using brellium::testing::TempDir;
using brellium::testing::version_response;
using brellium::testing::write_file;

namespace {

using Env = std::map<std::string, std::optional<std::string>>;

constexpr const char* WINE = "/usr/bin/wine";
constexpr const char* WINESERVER = "/usr/bin/wineserver";
constexpr const char* APP_NAME = "澈岚计算软件";
constexpr const char* USER_NAME = "张 三";
constexpr const char* PUBLISHER = "测试大学 信息中心";
constexpr const char* SHIPPED_VERSION = "1.0.68";
const std::string UNINSTALL_KEY = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\BrelliumCalc";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

ProcessOutcome shell(const std::string& script, const Env& env = {},
                     std::chrono::seconds timeout = std::chrono::seconds(300)) {
  ProcessOptions o;
  o.env = env;
  o.timeout = timeout;
  return run_process({"/bin/sh", "-c", script}, o);
}

std::string quoted(const fs::path& p) {
  std::string out = "'";
  for (char c : p.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// UTF-16LE of a UTF-8 text (the characters of the Basic Multilingual Plane, which is all the
// tests need).
std::string utf16le(const std::string& utf8) {
  std::string out;
  for (std::size_t i = 0; i < utf8.size();) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    unsigned cp = c;
    int more = c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    if (more) cp = c & (more == 2 ? 0x0F : 0x1F);
    for (int k = 1; k <= more; ++k) cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    i += 1 + more;
    out += static_cast<char>(cp & 0xFF);
    out += static_cast<char>(cp >> 8);
  }
  return out;
}

std::string utf8_from_utf16le(const std::string& bytes) {
  std::string out;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    unsigned cp = static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    if (cp == 0xFEFF) continue;
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

// Every file below `dir`, as relative paths with "/".
std::set<std::string> tree(const fs::path& dir) {
  std::set<std::string> out;
  if (!fs::exists(dir)) return out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_directory()) out.insert(fs::relative(it->path(), dir).generic_string());
  }
  return out;
}

// What the shortcut file says it starts: whether it names `target` (in its item list, whose long
// names wine writes in UTF-16, or, in a link wine writes without one, in its link-info's path,
// whose ANSI code page holds no Chinese: each character outside ASCII stands there as "?"), and
// its working directory (its string data, UTF-16).
struct Shortcut {
  bool names_target = false;
  std::string working_dir;
};
Shortcut read_shortcut(const fs::path& lnk, const std::string& target) {
  Shortcut s;
  const std::string b = slurp(lnk);
  auto u16 = [&](std::size_t at) {
    return at + 2 <= b.size() ? static_cast<std::size_t>(static_cast<unsigned char>(b[at]) |
                                                         (static_cast<unsigned char>(b[at + 1]) << 8))
                              : 0;
  };
  auto u32 = [&](std::size_t at) { return u16(at) | (u16(at + 2) << 16); };
  if (b.size() < 76 || u32(0) != 0x4C) return s;
  const std::size_t flags = u32(20);
  std::size_t at = 76;
  if (flags & 0x1) {
    const std::string items = b.substr(at + 2, u16(at));
    std::size_t from = 0;
    bool all = true;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= target.size(); ++i) {
      if (i == target.size() || target[i] == '\\') {
        std::string part = target.substr(start, i - start);
        start = i + 1;
        if (part.empty() || part.back() == ':') continue;  // the drive
        std::size_t found = items.find(utf16le(part), from);
        if (found == std::string::npos) {
          all = false;
          break;
        }
        from = found;
      }
    }
    s.names_target = all;
    at += 2 + u16(at);
  }
  if (flags & 0x2) {
    if (!(flags & 0x1)) {
      std::string ansi;
      for (std::size_t i = 0; i < target.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(target[i]);
        if (c < 0x80) ansi += target[i];
        if (c >= 0xC0) ansi += '?';
      }
      const std::size_t path_at = at + u32(at + 16);
      s.names_target = b.compare(path_at, ansi.size() + 1, ansi.c_str(), ansi.size() + 1) == 0;
    }
    at += u32(at);
  }
  for (std::size_t bit : {0x4u, 0x8u, 0x10u, 0x20u, 0x40u}) {
    if (!(flags & bit)) continue;
    const std::size_t chars = u16(at);
    const std::size_t size = flags & 0x80 ? 2 * chars : chars;
    if (bit == 0x10) s.working_dir = flags & 0x80 ? utf8_from_utf16le(b.substr(at + 2, size)) : b.substr(at + 2, size);
    at += 2 + size;
  }
  // As written: with a closing NUL, and from the MSI with a closing backslash.
  while (!s.working_dir.empty() && (s.working_dir.back() == '\0' || s.working_dir.back() == '\\')) {
    s.working_dir.pop_back();
  }
  return s;
}

// What every test uses, made once: the fixture server the shipped folder's version.json names,
// the shipped folder, the throw-away CA and code-signing certificate, and the signed Setup and MSI.
struct Built {
  std::string skip_reason;
  std::unique_ptr<TempDir> tmp;
  std::unique_ptr<FixtureServer> server;
  fs::path dist, ca, cert, password, setup, msi, template_prefix;
  fs::path newer_msi;  // 1.0.69, unsigned: the next release's MSI
};

const Built& built() {
  static const Built b = [] {
    Built s;
    const char* bin = std::getenv("BRELLIUM_WINDOWS_BIN_DIR");
    const char* build = std::getenv("BRELLIUM_WINDOWS_BUILD_DIR");
    const char* deps = std::getenv("BRELLIUM_WINDOWS_DEPS");
    const char* prefix = std::getenv("BRELLIUM_WINE_TEMPLATE");
    if (!bin || !build || !deps || !prefix || !*bin || !*build || !*deps || !*prefix) {
      s.skip_reason =
          "run by scripts/windows-tests (BRELLIUM_WINDOWS_BIN_DIR, BRELLIUM_WINDOWS_BUILD_DIR, "
          "BRELLIUM_WINDOWS_DEPS, BRELLIUM_WINE_TEMPLATE)";
      return s;
    }
    for (const char* tool : {"makensis", "wixl", "msibuild", "msiextract", "osslsigncode", "openssl"}) {
      if (shell(std::string("command -v ") + tool + " >/dev/null").exit_status != 0) {
        s.skip_reason = std::string(tool) + " is not installed (scripts/setup installs it)";
        return s;
      }
    }
    s.template_prefix = prefix;
    s.tmp = std::make_unique<TempDir>();
    s.server = std::make_unique<FixtureServer>();
    const fs::path dir = s.tmp->path();

    // The shipped folder, completed as an administrator would: a client that asks the fixture
    // server, an item with a Chinese name, and the runtime (the test interpreter's DLL; the
    // tests run the launcher in check-only mode, which needs no Python).
    s.dist = dir / "dist";
    ProcessOutcome d = shell(quoted(fs::path(BRELLIUM_SOURCE_DIR) / "scripts" / "windows-dist") + " " + quoted(s.dist),
                             {{"BRELLIUM_WINDOWS_BUILD_DIR", build}, {"BRELLIUM_WINDOWS_DEPS", deps}});
    if (d.exit_status != 0) {
      s.skip_reason = "scripts/windows-dist failed: " + d.output;
      return s;
    }
    make_client(s.dist, SHIPPED_VERSION, s.server->url());
    write_file(s.dist / fs::u8path("资料/说明 第一版.txt"), "说明文字\r\n");
    fs::copy_file(fs::path(deps) / "python-test" / "python313.dll", s.dist / "python313.dll");
    write_file(s.dist / "python313.zip", std::string("PK\x05\x06", 4) + std::string(18, '\0'));

    // A throw-away CA and a code-signing certificate of an organisation with a Chinese name.
    s.ca = dir / "ca.pem";
    s.cert = dir / "signer.p12";
    s.password = dir / "password.txt";
    ProcessOutcome ca = shell(
        "set -e; cd " + quoted(dir) +
        "\n"
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj '/CN=Brellium Test Root' "
        "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign\n"
        "openssl req -newkey rsa:2048 -nodes -keyout signer.key -out signer.csr -utf8 "
        "-subj '/O=" +
        PUBLISHER +
        "/CN=Brellium Test Signer'\n"
        "printf 'basicConstraints=CA:FALSE\\nkeyUsage=critical,digitalSignature\\nextendedKeyUsage=codeSigning\\n' "
        ">signer.ext\n"
        "openssl x509 -req -in signer.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out signer.pem -days 2 "
        "-extfile signer.ext\n"
        "echo 'pass word 口令' >password.txt\n"
        "openssl pkcs12 -export -inkey signer.key -in signer.pem -certfile ca.pem -out signer.p12 "
        "-passout file:password.txt\n"
        // Another maker's DLL that comes signed (as python.org's tcl86t.dll does).
        "openssl req -newkey rsa:2048 -nodes -keyout maker.key -out maker.csr -subj '/CN=Another Test Maker'\n"
        "openssl x509 -req -in maker.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out maker.pem -days 2 "
        "-extfile signer.ext\n"
        "osslsigncode sign -certs maker.pem -key maker.key -h sha256 -in " +
        quoted(s.dist / "tcl86.dll") + " -out " + quoted(s.dist / "tcl86t.dll") + " >/dev/null\n");
    if (ca.exit_status != 0) {
      s.skip_reason = "the test CA could not be made: " + ca.output;
      return s;
    }
    ProcessOutcome setup =
        shell(quoted(fs::path(BRELLIUM_SOURCE_DIR) / "scripts" / "windows-setup") + " " + quoted(s.dist) + " " +
              quoted(dir / "out") + " --cert " + quoted(s.cert) + " --password-file " + quoted(s.password));
    if (setup.exit_status != 0) {
      s.skip_reason = "scripts/windows-setup failed: " + setup.output;
      ADD_FAILURE() << s.skip_reason;
      return s;
    }
    s.setup = dir / "out" / (std::string("BrelliumCalc-Setup-") + SHIPPED_VERSION + ".exe");
    s.msi = dir / "out" / (std::string("BrelliumCalc-") + SHIPPED_VERSION + ".msi");

    const fs::path newer = dir / "dist-newer";
    fs::copy(s.dist, newer, fs::copy_options::recursive);
    make_client(newer, "1.0.69", s.server->url());
    ProcessOutcome next = shell(quoted(fs::path(BRELLIUM_SOURCE_DIR) / "scripts" / "windows-setup") + " " +
                                quoted(newer) + " " + quoted(dir / "out-newer") + " --unsigned 2>&1");
    if (next.exit_status != 0) {
      s.skip_reason = "scripts/windows-setup failed: " + next.output;
      ADD_FAILURE() << s.skip_reason;
      return s;
    }
    s.newer_msi = dir / "out-newer" / "BrelliumCalc-1.0.69.msi";
    return s;
  }();
  return b;
}

// osslsigncode's verdict on `file` against the test CA.
ProcessOutcome verify(const fs::path& file) {
  return shell("osslsigncode verify -CAfile " + quoted(built().ca) + " -in " + quoted(file) + " 2>&1");
}

// A wine prefix of its own, copied from the template (hard links for the files wine never
// writes), whose Windows user is "张 三"; ended and removed with the object.
class WinePrefix {
 public:
  explicit WinePrefix(const fs::path& where) : path_(where) {
    ProcessOutcome r = shell("cp -al " + quoted(built().template_prefix) + " " + quoted(path_) + " && for reg in " +
                             quoted(path_) + "/*.reg; do cp --remove-destination " + quoted(built().template_prefix) +
                             "/\"$(basename \"$reg\")\" \"$reg\"; done");
    EXPECT_EQ(r.exit_status, 0) << r.output;
  }
  ~WinePrefix() {
    ProcessOptions o;
    o.env = env();
    run_process({WINESERVER, "-k"}, o);
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  WinePrefix(const WinePrefix&) = delete;
  WinePrefix& operator=(const WinePrefix&) = delete;

  Env env() const {
    return {{"WINEPREFIX", path_.string()},
            {"USER", USER_NAME},
            {"LOGNAME", USER_NAME},
            {"WINEDEBUG", "-all"},
            // Wine reads Unix names, arguments and the environment as UTF-8 then.
            {"LC_ALL", "C.UTF-8"},
            // No Mono or Gecko prompts, and no menu entries on the Linux desktop for the shortcuts.
            {"WINEDLLOVERRIDES", "mscoree,mshtml=;winemenubuilder.exe=d"},
            {"DISPLAY", std::nullopt},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"WINEPATH", std::nullopt}};
  }

  ProcessOutcome wine(const std::vector<std::string>& args, const Env& extra = {}, const fs::path& cwd = {},
                      std::chrono::seconds timeout = std::chrono::seconds(180)) const {
    ProcessOptions o;
    o.cwd = cwd;
    o.env = env();
    for (const auto& [k, v] : extra) o.env[k] = v;
    for (const char* k : {"BRELLIUM_LAUNCHER_CHECK_ONLY", "BRELLIUM_LAUNCHER_DISABLE_PREFLIGHT_UPDATE",
                          "BRELLIUM_LAUNCHER_UPDATE_BEFORE_RUN", "BRELLIUM_LAUNCHER_SKIP_POST_RUN_UPDATE"}) {
      o.env.emplace(k, std::nullopt);
    }
    o.timeout = timeout;
    o.stdin_pipe = true;
    o.stop_when_child_ends = true;
    std::vector<std::string> argv{WINE};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOutcome r = run_process(argv, o);
    EXPECT_FALSE(r.timed_out) << r.output;
    return r;
  }

  // Waits until every program of the prefix has ended (an uninstaller started from the install
  // folder goes on in a copy of itself after the first process ends).
  void settle() const {
    ProcessOptions o;
    o.env = env();
    o.timeout = std::chrono::seconds(120);
    run_process({WINESERVER, "-w"}, o);
  }

  // The registry key as `reg export` writes it (UTF-16 turned into UTF-8), or "" when it is missing.
  std::string registry_key(const std::string& key) const {
    const fs::path out = path_ / "export.reg";
    fs::remove(out);
    ProcessOutcome r = wine({"reg", "export", key, "Z:" + out.string(), "/y"});
    return r.exit_status == 0 ? utf8_from_utf16le(slurp(out)) : "";
  }

  fs::path profile() const { return path_ / "drive_c" / "users" / fs::u8path(USER_NAME); }
  fs::path default_root() const { return profile() / "AppData" / "Local" / "BrelliumCalc"; }
  static std::string windows_default_root() {
    return std::string("C:\\users\\") + USER_NAME + "\\AppData\\Local\\BrelliumCalc";
  }
  fs::path desktop_link() const { return profile() / "Desktop" / fs::u8path(std::string(APP_NAME) + ".lnk"); }
  fs::path start_menu_link() const {
    return profile() / "AppData" / "Roaming" / "Microsoft" / "Windows" / "Start Menu" / "Programs" /
           fs::u8path(std::string(APP_NAME) + ".lnk");
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

class WindowsSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!built().skip_reason.empty()) GTEST_SKIP() << built().skip_reason;
    built().server->clear_requests();
  }

  // The files the installation should hold: the shipped folder less the note on the runtime.
  static std::set<std::string> shipped_files() {
    std::set<std::string> files = tree(built().dist);
    files.erase("PYTHON_RUNTIME.txt");
    return files;
  }

  // Serves `version` as an update of the shipped client, `padding` random bytes larger.
  Package offer_update(const std::string& version, ServeOptions options = {}, std::size_t padding = 0) {
    const fs::path client = tmp_.path() / ("client-" + version);
    make_client(client, version, built().server->url());
    write_file(client / "brellium_app" / "added_by_update.py", "ADDED = True\n");
    if (padding) {
      std::mt19937_64 random(20270103);
      std::string bytes(padding, '\0');
      for (char& c : bytes) c = static_cast<char>(random());
      write_file(client / "brellium_app" / "data.bin", bytes);
    }
    Package p = make_package(client, tmp_.path() / ("site-" + version));
    built().server->serve_bytes("/files/c.zip", p.zip_bytes, options);
    built().server->serve_json("/api/app/version", version_response(version, "files/c.zip", p.sha256));
    return p;
  }

  // The installed launcher's update pass (check-only mode: no Python needed).
  void update_with_the_installed_launcher(const WinePrefix& wine, const fs::path& root, const std::string& version) {
    ProcessOutcome r = wine.wine({(root / "brellium_launcher.exe").string()}, {{"BRELLIUM_LAUNCHER_CHECK_ONLY", "1"}});
    EXPECT_EQ(r.exit_status, 0) << r.output;
    EXPECT_EQ(installed_version(root), version) << slurp(root / ".launcher" / "launcher.log");
  }

  static void expect_shortcuts(const WinePrefix& wine, const std::string& windows_root) {
    for (const fs::path& link : {wine.desktop_link(), wine.start_menu_link()}) {
      SCOPED_TRACE(link.string());
      ASSERT_TRUE(fs::exists(link));
      Shortcut s = read_shortcut(link, windows_root + "\\brellium_launcher.exe");
      EXPECT_TRUE(s.names_target);
      EXPECT_EQ(s.working_dir, windows_root);
    }
  }

  TempDir tmp_;
};

// The Setup program, its uninstaller, the MSI, the launcher and the DLLs the project builds carry
// signatures osslsigncode accepts against the CA; one changed byte makes it refuse; the runtime
// DLL the administrator brings is left as it came.
TEST_F(WindowsSetup, SignaturesVerifyAndAChangedByteIsRefused) {
  const fs::path extracted = tmp_.path() / "msi";
  fs::create_directories(extracted);
  ProcessOutcome x = shell("msiextract -C " + quoted(extracted) + " " + quoted(built().msi) + " >/dev/null");
  ASSERT_EQ(x.exit_status, 0) << x.output;
  fs::path root;
  for (const auto& entry : fs::recursive_directory_iterator(extracted)) {
    if (entry.path().filename() == "brellium_launcher.exe") root = entry.path().parent_path();
  }
  ASSERT_FALSE(root.empty());
  EXPECT_EQ(tree(root), shipped_files());

  std::vector<fs::path> signed_files{built().setup,      built().msi,       root / "brellium_launcher.exe",
                                     root / "tcl86.dll", root / "tk86.dll", root / "zlib1.dll"};
  for (const auto& entry : fs::recursive_directory_iterator(root / "tcl")) {
    if (entry.path().extension() == ".dll") signed_files.push_back(entry.path());
  }
  for (const fs::path& file : signed_files) {
    SCOPED_TRACE(file.filename().string());
    ProcessOutcome v = verify(file);
    EXPECT_EQ(v.exit_status, 0) << v.output;
    EXPECT_TRUE(contains(v.output, "Signature verification: ok")) << v.output;
    EXPECT_TRUE(contains(v.output, "Brellium Test Signer")) << v.output;
  }
  EXPECT_NE(verify(root / "python313.dll").exit_status, 0);
  ProcessOutcome other = verify(root / "tcl86t.dll");  // signed by its maker, left so
  EXPECT_EQ(other.exit_status, 0) << other.output;
  EXPECT_TRUE(contains(other.output, "Another Test Maker")) << other.output;
  EXPECT_FALSE(contains(other.output, "Brellium Test Signer")) << other.output;

  for (const fs::path& file : {built().setup, built().msi, root / "brellium_launcher.exe"}) {
    SCOPED_TRACE(file.filename().string());
    std::string bytes = slurp(file);
    bytes[bytes.size() / 3] ^= 0x01;
    const fs::path changed = tmp_.path() / ("changed-" + file.filename().string());
    write_file(changed, bytes);
    ProcessOutcome v = verify(changed);
    EXPECT_NE(v.exit_status, 0) << v.output;
    EXPECT_FALSE(contains(v.output, "Signature verification: ok")) << v.output;
  }
}

// Without a certificate the command refuses and writes nothing, unless --unsigned says so; then
// nothing is signed. A certificate with a wrong password is refused too.
TEST_F(WindowsSetup, UnsignedOnlyWhenAskedFor) {
  const std::string command =
      quoted(fs::path(BRELLIUM_SOURCE_DIR) / "scripts" / "windows-setup") + " " + quoted(built().dist) + " ";
  const fs::path refused = tmp_.path() / "refused";
  ProcessOutcome r = shell(command + quoted(refused) + " 2>&1");
  EXPECT_EQ(r.exit_status, 1) << r.output;
  EXPECT_TRUE(contains(r.output, "no certificate: give --cert FILE.p12 --password-file FILE, or --unsigned"))
      << r.output;
  EXPECT_FALSE(fs::exists(refused));

  write_file(tmp_.path() / "wrong.txt", "not the password\n");
  r = shell(command + quoted(refused) + " --cert " + quoted(built().cert) + " --password-file " +
            quoted(tmp_.path() / "wrong.txt") + " 2>&1");
  EXPECT_EQ(r.exit_status, 1) << r.output;
  EXPECT_TRUE(contains(r.output, "cannot be read with the password in")) << r.output;
  EXPECT_FALSE(fs::exists(refused));

  const fs::path out = tmp_.path() / "unsigned";
  r = shell(command + quoted(out) + " --unsigned 2>&1");
  EXPECT_EQ(r.exit_status, 0) << r.output;
  EXPECT_TRUE(contains(r.output, "WARNING: not signed")) << r.output;
  EXPECT_EQ(tree(out), (std::set<std::string>{"BrelliumCalc-1.0.68.msi", "BrelliumCalc-Setup-1.0.68.exe"}));
  EXPECT_NE(verify(out / "BrelliumCalc-Setup-1.0.68.exe").exit_status, 0);
}

// With --timestamp every signature carries a time stamp of the RFC 3161 server named (here one
// on 127.0.0.1 answering with openssl ts, its certificate from the test CA), which osslsigncode
// accepts.
TEST_F(WindowsSetup, TimestampedSignatures) {
  const fs::path dir = tmp_.path();
  ProcessOutcome made =
      shell("set -e; cd " + quoted(dir) + "\n" +
            "openssl req -newkey rsa:2048 -nodes -keyout tsa.key -out tsa.csr -subj '/CN=Brellium Test TSA' 2>&1\n"
            "printf 'basicConstraints=CA:FALSE\\nkeyUsage=critical,digitalSignature,nonRepudiation\\n"
            "extendedKeyUsage=critical,timeStamping\\n' >tsa.ext\n"
            "openssl x509 -req -in tsa.csr -CA " +
            quoted(built().ca) + " -CAkey " + quoted(built().ca.parent_path() / "ca.key") +
            " -CAcreateserial -out tsa.pem -days 2 -extfile tsa.ext 2>&1\n"
            "echo 01 >tsaserial\n");
  ASSERT_EQ(made.exit_status, 0) << made.output;
  write_file(dir / "ts.cnf",
             "[ tsa ]\ndefault_tsa = tsa_config\n[ tsa_config ]\nserial = tsaserial\ncrypto_device = builtin\n"
             "signer_cert = tsa.pem\ncerts = " +
                 built().ca.string() +
                 "\nsigner_key = tsa.key\n"
                 "signer_digest = sha256\ndefault_policy = 1.2.3.4.1\ndigests = sha256\naccuracy = secs:1\n"
                 "ordering = yes\ntsa_name = no\ness_cert_id_chain = no\ness_cert_id_alg = sha256\n");
  write_file(
      dir / "tsa.py",
      "import http.server, subprocess\n"
      "class Handler(http.server.BaseHTTPRequestHandler):\n"
      "    def do_POST(self):\n"
      "        query = self.rfile.read(int(self.headers['Content-Length']))\n"
      "        reply = subprocess.run(['openssl', 'ts', '-reply', '-config', 'ts.cnf', '-queryfile', '/dev/stdin',\n"
      "                                '-out', '/dev/stdout'], input=query, capture_output=True, check=True).stdout\n"
      "        self.send_response(200)\n"
      "        self.send_header('Content-Type', 'application/timestamp-reply')\n"
      "        self.send_header('Content-Length', str(len(reply)))\n"
      "        self.end_headers()\n"
      "        self.wfile.write(reply)\n"
      "    def log_message(self, *args):\n"
      "        pass\n"
      "server = http.server.HTTPServer(('127.0.0.1', 0), Handler)\n"
      "server.timeout = 60\n"
      "open('port.tmp', 'w').write(str(server.server_address[1]))\n"
      "__import__('os').rename('port.tmp', 'port')\n"
      "for _ in range(100):\n"
      "    server.handle_request()\n");
  Background tsa({"/bin/sh", "-c", "cd " + quoted(dir) + " && exec python3 tsa.py"}, {});
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(dir / "port") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(fs::exists(dir / "port")) << tsa.output();

  const fs::path out = dir / "out";
  ProcessOutcome r =
      shell(quoted(fs::path(BRELLIUM_SOURCE_DIR) / "scripts" / "windows-setup") + " " + quoted(built().dist) + " " +
            quoted(out) + " --cert " + quoted(built().cert) + " --password-file " + quoted(built().password) +
            " --timestamp http://127.0.0.1:" + slurp(dir / "port") + " 2>&1");
  ASSERT_EQ(r.exit_status, 0) << r.output << tsa.output();
  for (const char* name : {"BrelliumCalc-Setup-1.0.68.exe", "BrelliumCalc-1.0.68.msi"}) {
    SCOPED_TRACE(name);
    ProcessOutcome v = shell("osslsigncode verify -CAfile " + quoted(built().ca) + " -TSA-CAfile " +
                             quoted(built().ca) + " -in " + quoted(out / name) + " 2>&1");
    EXPECT_EQ(v.exit_status, 0) << v.output;
    EXPECT_TRUE(contains(v.output, "Timestamp Server Signature verification: ok")) << v.output;
    EXPECT_TRUE(contains(v.output, "Signature verification: ok")) << v.output;
  }
}

// A silent Setup into a profile whose path holds Chinese characters and a space: the files, the
// shortcuts and the uninstall entry; the installed launcher updates from the server; Setup run
// again keeps the state directory and the user's files and the client updates as before; the
// uninstaller removes what Setup and the update put there and keeps the user's files.
TEST_F(WindowsSetup, SilentSetupUpdateReinstallAndUninstall) {
  WinePrefix wine(tmp_.path() / "prefix");
  const fs::path root = wine.default_root();
  const std::string windows_root = WinePrefix::windows_default_root();

  ProcessOutcome r = wine.wine({built().setup.string(), "/S"});
  ASSERT_EQ(r.exit_status, 0) << r.output;
  std::set<std::string> expected = shipped_files();
  expected.insert("uninstall.exe");
  EXPECT_EQ(tree(root), expected);
  EXPECT_EQ(slurp(root / fs::u8path("资料/说明 第一版.txt")), "说明文字\r\n");
  ProcessOutcome v = verify(root / "uninstall.exe");
  EXPECT_EQ(v.exit_status, 0) << v.output;
  expect_shortcuts(wine, windows_root);

  auto reg_text = [](const std::string& text) {
    std::string out;
    for (char c : text) out += c == '\\' ? std::string("\\\\") : c == '"' ? std::string("\\\"") : std::string(1, c);
    return out;
  };
  const std::string key = wine.registry_key(UNINSTALL_KEY);
  for (const std::string& line :
       {std::string("\"DisplayName\"=\"") + APP_NAME + "\"",
        std::string("\"DisplayVersion\"=\"") + SHIPPED_VERSION + "\"",
        std::string("\"Publisher\"=\"") + PUBLISHER + "\"", "\"InstallLocation\"=\"" + reg_text(windows_root) + "\"",
        "\"UninstallString\"=\"" + reg_text("\"" + windows_root + "\\uninstall.exe\"") + "\"",
        "\"QuietUninstallString\"=\"" + reg_text("\"" + windows_root + "\\uninstall.exe\" /S") + "\""}) {
    EXPECT_TRUE(contains(key, line)) << line << "\n" << key;
  }

  // The installed launcher updates from the server named in the shipped version.json, and its
  // root is where it expects to be.
  offer_update("1.0.70");
  update_with_the_installed_launcher(wine, root, "1.0.70");
  EXPECT_TRUE(fs::exists(root / "brellium_app" / "added_by_update.py"));
  EXPECT_EQ(Record::parse(slurp(root / ".launcher" / "diagnostics.json"))["is_expected_install_root"], true);
  ASSERT_FALSE(tree(root / ".launcher" / "backups").empty());
  ASSERT_FALSE(tree(root / ".launcher" / "downloads").empty());

  // The user's own files, beside the client and inside it.
  write_file(root / fs::u8path("我的笔记.txt"), "笔记\r\n");
  write_file(root / fs::u8path("作业/报告 1.txt"), "报告\r\n");

  // Setup over the updated client: its own items in place again, the state directory and the
  // user's files kept; the launcher then updates as before.
  const std::set<std::string> state_before = tree(root / ".launcher");
  r = wine.wine({built().setup.string(), "/S"});
  ASSERT_EQ(r.exit_status, 0) << r.output;
  EXPECT_EQ(installed_version(root), SHIPPED_VERSION);
  for (const std::string& kept : state_before) {
    EXPECT_TRUE(fs::exists(root / ".launcher" / fs::u8path(kept))) << kept;
  }
  EXPECT_EQ(slurp(root / fs::u8path("我的笔记.txt")), "笔记\r\n");
  EXPECT_EQ(slurp(root / fs::u8path("作业/报告 1.txt")), "报告\r\n");
  update_with_the_installed_launcher(wine, root, "1.0.70");

  // The uninstaller (as Settings -> Apps starts it, silently) leaves only the user's files.
  r = wine.wine({windows_root + "\\uninstall.exe", "/S"});
  EXPECT_EQ(r.exit_status, 0) << r.output;
  wine.settle();
  EXPECT_EQ(tree(root), (std::set<std::string>{"作业/报告 1.txt", "我的笔记.txt"}));
  EXPECT_FALSE(fs::exists(root / ".launcher"));
  EXPECT_FALSE(fs::exists(wine.desktop_link()));
  EXPECT_FALSE(fs::exists(wine.start_menu_link()));
  EXPECT_EQ(wine.registry_key(UNINSTALL_KEY), "");
}

// Setup into another folder (/D=, a path with a space); while the launcher of that folder runs (here: a slow update
// in check-only mode), Setup and the uninstaller refuse and change nothing; afterwards the
// uninstaller removes everything, folder included.
TEST_F(WindowsSetup, RefusedWhileTheLauncherRuns) {
  WinePrefix wine(tmp_.path() / "prefix");
  // /D= takes the rest of the command line, spaces included, without quotes: cmd passes the line
  // as written (wine would quote an argument holding a space).
  const std::string windows_root = "C:\\澈岚 软件\\计算";
  const fs::path root = wine.path() / "drive_c" / fs::u8path("澈岚 软件/计算");
  const std::string setup_line = "Z:" + built().setup.string() + " /S /D=" + windows_root;
  ProcessOutcome r = wine.wine({"cmd", "/c", setup_line});
  ASSERT_EQ(r.exit_status, 0) << r.output;
  ASSERT_TRUE(fs::exists(root / "brellium_launcher.exe"));
  EXPECT_FALSE(fs::exists(wine.default_root()));
  expect_shortcuts(wine, windows_root);

  // About ten seconds of download.
  ServeOptions slow;
  slow.bytes_per_second = 60000;
  offer_update("1.0.70", slow, 600000);
  Env env = wine.env();
  env["BRELLIUM_LAUNCHER_CHECK_ONLY"] = "1";
  Background launcher({WINE, (root / "brellium_launcher.exe").string()}, env);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (built().server->requests_for("/files/c.zip").empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_FALSE(built().server->requests_for("/files/c.zip").empty()) << launcher.output();

  // The running launcher's download grows meanwhile (its .part may appear only after the first
  // request); everything else must stay as it is.
  const auto outside_downloads = [&root] {
    std::set<std::string> entries = tree(root);
    std::erase_if(entries, [](const std::string& e) { return e.starts_with(".launcher/downloads/"); });
    return entries;
  };
  const std::set<std::string> before = outside_downloads();
  r = wine.wine({"cmd", "/c", setup_line});
  EXPECT_EQ(r.exit_status, 2) << r.output;
  // Run in place (as the MSI runs it), the uninstaller's status is its own.
  r = wine.wine({"cmd", "/c", "uninstall.exe /S _?=" + windows_root}, {}, root);  // no quotes in the line
  EXPECT_EQ(r.exit_status, 2) << r.output;
  EXPECT_EQ(outside_downloads(), before);
  EXPECT_EQ(launcher.finish(std::chrono::seconds(120)), 0) << launcher.output();
  EXPECT_EQ(installed_version(root), "1.0.70");

  r = wine.wine({(root / "uninstall.exe").string(), "/S"});
  EXPECT_EQ(r.exit_status, 0) << r.output;
  wine.settle();
  EXPECT_FALSE(fs::exists(root));
  EXPECT_FALSE(fs::exists(wine.desktop_link()));
}

// The MSI: a silent per-user installation (msiexec /i … /qn) with the shortcuts, the launcher
// updating from the server, the next release's MSI upgrading it (the state directory and the
// user's file kept, the launcher updating again), and a silent removal (msiexec /x) that keeps
// only the user's file.
TEST_F(WindowsSetup, MsiInstallsUpgradesAndUninstallsSilently) {
  WinePrefix wine(tmp_.path() / "prefix");
  const fs::path root = wine.default_root();
  ProcessOutcome r = wine.wine({"msiexec", "/i", "Z:" + built().msi.string(), "/qn"});
  ASSERT_EQ(r.exit_status, 0) << r.output;
  wine.settle();
  EXPECT_EQ(tree(root), shipped_files());
  expect_shortcuts(wine, WinePrefix::windows_default_root());

  offer_update("1.0.70");
  update_with_the_installed_launcher(wine, root, "1.0.70");
  write_file(root / fs::u8path("我的笔记.txt"), "笔记\r\n");
  const std::set<std::string> state = tree(root / ".launcher");
  ASSERT_FALSE(state.empty());

  r = wine.wine({"msiexec", "/i", "Z:" + built().newer_msi.string(), "/qn"});
  EXPECT_EQ(r.exit_status, 0) << r.output;
  wine.settle();
  for (const std::string& kept : state) EXPECT_TRUE(fs::exists(root / ".launcher" / fs::u8path(kept))) << kept;
  EXPECT_EQ(slurp(root / fs::u8path("我的笔记.txt")), "笔记\r\n");
  EXPECT_TRUE(fs::exists(root / "brellium_launcher.exe"));
  expect_shortcuts(wine, WinePrefix::windows_default_root());
  offer_update("1.0.71");
  update_with_the_installed_launcher(wine, root, "1.0.71");

  r = wine.wine({"msiexec", "/x", "Z:" + built().newer_msi.string(), "/qn"});
  EXPECT_EQ(r.exit_status, 0) << r.output;
  wine.settle();
  EXPECT_EQ(tree(root), std::set<std::string>{"我的笔记.txt"});
  EXPECT_FALSE(fs::exists(root / ".launcher"));
  EXPECT_FALSE(fs::exists(wine.desktop_link()));
  EXPECT_FALSE(fs::exists(wine.start_menu_link()));
}

// The uninstaller removes every item the launcher's updates manage, whatever the shipped folder
// held.
TEST_F(WindowsSetup, UninstallerNamesEveryManagedItem) {
  const std::string script = slurp(fs::path(BRELLIUM_SOURCE_DIR) / "installer" / "setup.nsi");
  for (std::string_view item : brellium::MANAGED_ITEMS) {
    EXPECT_TRUE(contains(script, "!insertmacro REMOVE_ITEM \"" + std::string(item) + "\"")) << item;
  }
  for (std::string_view item : brellium::OBSOLETE_ITEMS) {
    EXPECT_TRUE(contains(script, "!insertmacro REMOVE_ITEM \"" + std::string(item) + "\"")) << item;
  }
}

// The Setup window on a virtual display: a picture of its first page (the Chinese texts need a
// Chinese font, which a Chinese Windows has: the prefix maps SimSun to the Debian font).
TEST_F(WindowsSetup, SetupWindowShowsUnderWine) {
  const std::string display = brellium::testing::ensure_test_display();
  if (!display.empty()) GTEST_SKIP() << display;
  if (access("/usr/bin/import", X_OK) != 0) GTEST_SKIP() << "ImageMagick's import is not installed";
  WinePrefix wine(tmp_.path() / "prefix");
  const fs::path fonts = tmp_.path() / "fonts.reg";
  std::string reg =
      "Windows Registry Editor Version 5.00\r\n\r\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\CurrentVersion\\FontSubstitutes]\r\n";
  for (const char* face : {"SimSun", "宋体", "MS Shell Dlg", "MS Shell Dlg 2"}) {
    reg += std::string("\"") + face + "\"=\"AR PL UKai CN\"\r\n";
  }
  write_file(fonts, "\xFF\xFE" + utf16le(reg));  // a version 5 file is UTF-16
  ProcessOutcome imported = wine.wine({"reg", "import", "Z:" + fonts.string()});
  ASSERT_EQ(imported.exit_status, 0) << imported.output;

  const std::string x_display = std::getenv("DISPLAY");
  Env env = wine.env();
  env["DISPLAY"] = x_display;
  Background setup({WINE, built().setup.string()}, env);
  const fs::path shot = tmp_.path() / "setup.png";
  // The window is up once the picture is no longer plain black.
  std::string picture;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    ProcessOutcome s = run_process({"/usr/bin/import", "-display", x_display, "-window", "root", shot.string()});
    ASSERT_EQ(s.exit_status, 0) << s.output;
    ProcessOutcome colours = run_process({"/usr/bin/identify", "-format", "%k", shot.string()});
    if (colours.exit_status == 0 && std::atoi(colours.output.c_str()) > 8) {
      std::this_thread::sleep_for(std::chrono::seconds(2));  // the texts drawn too
      run_process({"/usr/bin/import", "-display", x_display, "-window", "root", shot.string()});
      picture = slurp(shot);
      break;
    }
  }
  ProcessOptions o;
  o.env = wine.env();
  run_process({WINESERVER, "-k"}, o);
  setup.finish(std::chrono::seconds(30));
  ASSERT_FALSE(picture.empty()) << "the Setup window did not appear";
  if (const char* keep = std::getenv("BRELLIUM_SETUP_SCREENSHOT"); keep && *keep) {
    fs::copy_file(shot, keep, fs::copy_options::overwrite_existing);
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
