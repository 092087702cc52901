// What the update passes hand down to the update check, the download and the installation:
// the launcher's surroundings, passed explicitly rather than kept as process state. main()
// builds one from the running executable; tests build their own.
#pragma once

#include <functional>

#include "launcher/base/env.h"
#include "launcher/base/install_paths.h"
#include "launcher/download/download_context.h"
#include "launcher/install/install_package.h"
#include "launcher/passes/update_lock.h"
#include "launcher/base/progress_sink.h"

namespace brellium {

struct UpdateContext {
  const InstallPaths& paths;
  RunMode mode = RunMode::development;
  // The progress window of the process (or a test's recorder).
  ProgressSink& progress;
  // The clocks, pauses, free space, file-operation look and limits every step goes by.
  Env& env;

  DownloadContext download() const { return {paths, progress, env}; }
  InstallContext install() const {
    return {paths, mode, env, [&sink = progress] { sink.keep_alive(); }};
  }
  // Services the progress window during the digest and the unpacking.
  std::function<void()> keep_alive() const {
    return [&sink = progress] { sink.keep_alive(); };
  }
};

}  // namespace brellium
