#include "launcher/base/install_paths.h"

#include "launcher/base/platform.h"

namespace brellium {

namespace {
RunMode g_run_mode = RunMode::development;
InstallPaths g_paths;
}  // namespace

void set_run_mode(RunMode mode) { g_run_mode = mode; }
RunMode run_mode() { return g_run_mode; }

void set_install_root(const fs::path& root) {
  InstallPaths p;
  p.ROOT = fs::absolute(root).lexically_normal();
  if (p.ROOT.has_filename() == false && p.ROOT.has_parent_path() && p.ROOT != p.ROOT.root_path()) {
    p.ROOT = p.ROOT.parent_path();  // drop a trailing separator
  }
  p.VERSION_FILE = p.ROOT / "version.json";
  p.RUN_APP = p.ROOT / "run_app.py";
  p.STATE_DIR = p.ROOT / ".launcher";
  p.DOWNLOAD_DIR = p.STATE_DIR / "downloads";
  p.STAGING_DIR = p.STATE_DIR / "staging";
  p.BACKUP_DIR = p.STATE_DIR / "backups";
  p.LOG_FILE = p.STATE_DIR / "launcher.log";
  p.DIAGNOSTICS_FILE = p.STATE_DIR / "diagnostics.json";
  g_paths = p;
}

const InstallPaths& install_paths() { return g_paths; }

fs::path install_root_from_executable() { return platform::executable_path().parent_path(); }

}  // namespace brellium
