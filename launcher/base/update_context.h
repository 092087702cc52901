// What every step of an update takes from its caller: the install paths (its files, its log), the
// run mode, where its progress goes and the Env it goes by, handed down explicitly rather than kept
// as process state. main() builds the one of the process; tests build their own. The download adds
// its own request (download/download_update.h); the installation and the passes need nothing more.
#pragma once

#include <functional>

#include "launcher/base/env.h"
#include "launcher/base/install_paths.h"
#include "launcher/base/progress_sink.h"

namespace brellium {

struct UpdateContext {
  const InstallPaths& paths;
  // Packaged mode keeps the running executable when the managed items are replaced.
  RunMode mode = RunMode::development;
  // The progress window of the process (or a test's recorder).
  ProgressSink& progress;
  // The clocks, pauses, free space, file-operation look and limits every step goes by.
  Env& env;
  // The application's Python runtime is loaded in this process (the post-run pass of the packaged
  // launcher): a whole-client update, which replaces that runtime, is only downloaded and waits
  // for the next start.
  bool runtime_loaded = false;

  // Services the progress window during a long step (see ProgressSink::keep_alive).
  void keep_alive() const { progress.keep_alive(); }
  // The same as a callback, for the digest, the unpacking, the copies and a request made on the
  // main thread (never on a worker).
  std::function<void()> keep_alive_function() const {
    return [&sink = progress] { sink.keep_alive(); };
  }
};

}  // namespace brellium
