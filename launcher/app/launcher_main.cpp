#include "launcher/app/launcher_main.h"

#include "launcher/base/platform.h"

namespace brellium {

bool switch_is_on(const char* name) { return platform::getenv_utf8(name) == "1"; }

int launcher_main(const Passes& passes, const std::function<int()>& run_application,
                  const std::function<bool()>& take_lock) {
  if (!take_lock()) return EXIT_ANOTHER_LAUNCHER_RUNS;
  // An installation a killed launcher left half done is completed or undone before anything else.
  const bool root_whole = !passes.repair || passes.repair();
  // Before the update passes: a new launcher that reaches this point has started.
  if (root_whole && passes.note_start) passes.note_start();

  if (switch_is_on(CHECK_ONLY_SWITCH)) {
    passes.update();
    return EXIT_CHECK_ONLY_DONE;
  }

  if (!root_whole) return EXIT_START_REFUSED;
  if (!switch_is_on(DISABLE_PREFLIGHT_UPDATE_SWITCH)) {
    if (!passes.preflight()) return EXIT_START_REFUSED;
  } else if (switch_is_on(UPDATE_BEFORE_RUN_SWITCH)) {
    passes.update();  // its result does not gate the start
  }

  // Never on a root that another launcher is replacing.
  if (passes.repair && !passes.repair()) return EXIT_START_REFUSED;
  int exit_code = run_application();

  // Read only now: the application may have set it in the shared process environment.
  if (!switch_is_on(SKIP_POST_RUN_UPDATE_SWITCH)) {
    passes.update();  // an update installed here takes effect at the next start
  }
  return exit_code;
}

}  // namespace brellium
