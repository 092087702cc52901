/*
 * Derives the launcher's fixed paths from one root by joining names, creating nothing on disk.
 */
#include "launcher/base/install_paths.h"

#include "launcher/base/platform.h"

namespace brellium {

namespace fs = std::filesystem;

InstallPaths install_paths_at(const fs::path& root) {
  InstallPaths p;
  // A relative root is resolved against the current directory once, here.
  p.root = fs::absolute(root).lexically_normal();
  // Normalizing keeps a trailing separator, seen as an empty file name: "/opt/app/" becomes
  // "/opt/app", while "/" stays.
  if (p.root.has_filename() == false && p.root.has_parent_path() && p.root != p.root.root_path()) {
    p.root = p.root.parent_path();  // drop a trailing separator
  }
  p.version_file = p.root / "version.json";
  p.run_app = p.root / "run_app.py";
  p.state_dir = p.root / ".launcher";
  p.download_dir = p.state_dir / "downloads";
  p.staging_dir = p.state_dir / "staging";
  p.backup_dir = p.state_dir / "backups";
  p.log_file = p.state_dir / "launcher.log";
  p.diagnostics_file = p.state_dir / "diagnostics.json";
  p.whole_client_file = p.state_dir / "whole_client.json";
  return p;
}

fs::path install_root_from_executable() { return platform::executable_path().parent_path(); }

}  // namespace brellium
