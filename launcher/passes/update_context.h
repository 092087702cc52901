// What the update passes hand down to the update check, the download and the installation:
// the launcher's surroundings, passed explicitly rather than kept as process state. main()
// builds one from the running executable; tests build their own.
#pragma once

#include <functional>

#include "launcher/base/install_paths.h"
#include "launcher/download/download_context.h"
#include "launcher/install/install_package.h"
#include "launcher/passes/update_lock.h"
#include "launcher/progress/update_progress.h"

namespace brellium {

struct UpdateContext {
  const InstallPaths& paths;
  RunMode mode = RunMode::development;
  // The progress window of the process (or a test's recorder).
  ProgressSink& progress;
  // Empty members: the steady clock and real pauses.
  DownloadTiming download_timing = {};
  // Empty: no hook.
  InstallFileHook install_file_hook = {};
  // Empty: the file system's own free-space figure.
  FreeSpaceQuery free_space = {};
  // How long and how often a pass waits for another launcher's update of the same root.
  UpdateLockWaiting update_lock_waiting = {};

  DownloadContext download() const { return {paths, progress, download_timing}; }
  InstallContext install() const {
    return {paths, mode, install_file_hook, [&sink = progress] { sink.keep_alive(); }, free_space};
  }
  // Services the progress window during the digest and the unpacking.
  std::function<void()> keep_alive() const {
    return [&sink = progress] { sink.keep_alive(); };
  }
};

}  // namespace brellium
