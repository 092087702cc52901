// The update passes: read the local version, ask the version service, record what was found,
// apply an update when one is due, and turn every failure into a log line, a diagnostics record
// and, where the user must act, a notice.
#pragma once

#include "launcher/passes/update_context.h"

namespace brellium {

// True when an update was installed, false when none was due. Throws any failure kind.
bool check_and_update(const UpdateContext& context);

// check_and_update(), or false after a failure (logged and recorded). Never throws.
bool try_check_and_update(const UpdateContext& context);

// Runs before the application starts. True when the application may start. Never throws.
bool preflight_update_before_run(const UpdateContext& context);

}  // namespace brellium
