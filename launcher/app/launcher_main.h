// The launcher's start-up spine: single instance, environment switches, the two update passes
// around the application, and the exit status.
#pragma once

#include <functional>

#include "launcher/app/single_instance.h"

namespace brellium {

inline constexpr const char* CHECK_ONLY_SWITCH = "BRELLIUM_LAUNCHER_CHECK_ONLY";
inline constexpr const char* DISABLE_PREFLIGHT_UPDATE_SWITCH = "BRELLIUM_LAUNCHER_DISABLE_PREFLIGHT_UPDATE";
inline constexpr const char* UPDATE_BEFORE_RUN_SWITCH = "BRELLIUM_LAUNCHER_UPDATE_BEFORE_RUN";
inline constexpr const char* SKIP_POST_RUN_UPDATE_SWITCH = "BRELLIUM_LAUNCHER_SKIP_POST_RUN_UPDATE";

inline constexpr int EXIT_ANOTHER_LAUNCHER_RUNS = 3;
inline constexpr int EXIT_CHECK_ONLY_DONE = 0;
inline constexpr int EXIT_START_REFUSED = 2;

// The update passes main() calls. None ever fails.
struct Passes {
  std::function<bool()> preflight;  // preflight_update_before_run(): true when the application may start
  std::function<bool()> update;     // try_check_and_update(): true when an update was installed
  // repair_interrupted_installation(): false when the install root is left half replaced; empty:
  // nothing to repair.
  std::function<bool()> repair = {};
  // note_launcher_start(): the start recorded for the whole-client record; empty: nothing to note.
  std::function<void()> note_start = {};
};

// True when the environment variable `name` is exactly "1" right now.
bool switch_is_on(const char* name);

// main()'s algorithm, in order: the single-instance lock (3 when refused), the repair of an
// interrupted installation (before anything else; its failure refuses the start with 2 except in
// check-only mode), the note of this start (note_start, on a whole root), check-only mode (update
// pass, then 0), the preflight pass (2 when it refuses the start) or, when the preflight is
// disabled, the optional update pass before the run, the repair once more (another launcher may
// have begun replacing the root meanwhile: 2 when it is left half replaced), the application, the
// post-run update pass,
// and the application's status. Each switch is read when its step is reached. A failure escaping
// `run_application` is not caught: it propagates at once, without the post-run pass.
// `take_lock` is acquire_single_instance_lock for the launcher's install paths.
int launcher_main(const Passes& passes, const std::function<int()>& run_application,
                  const std::function<bool()>& take_lock);

}  // namespace brellium
