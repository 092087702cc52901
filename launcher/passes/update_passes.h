// The update passes: read the local version, ask the version service, record what was found,
// apply an update when one is due, and turn every failure into a log line, a diagnostics record
// and, where the user must act, a notice.
#pragma once

#include "launcher/base/update_context.h"

namespace brellium {

// True when an update was installed, false when none was due or a whole-client one was only
// downloaded (the runtime is loaded: UpdateContext::runtime_loaded). Throws any failure kind.
bool check_and_update(const UpdateContext& context);

// check_and_update(), or false after a failure (logged and recorded). Never throws.
bool try_check_and_update(const UpdateContext& context);

// Runs before the application starts. True when the application may start. Never throws.
bool preflight_update_before_run(const UpdateContext& context);

// Runs first at every start, and again just before the application starts: when the state
// directory holds an installation journal (an installation was interrupted, or another launcher is
// installing right now), takes the update lock (waiting for that launcher with the progress
// window, giving up on one that stopped working) and completes or undoes the installation. False
// when the install root is left half replaced (the journal is still there): the failure is logged,
// recorded as "install_repair_failed" and shown in the notice "澈岚计算软件启动失败", and the
// application must not start. Without a journal, the first repair removes what finished
// installations left in their work directories when no other launcher holds the update lock
// (clear_install_leftovers), then compares the install root with the record of
// the last installation (install_record.h): a file that is missing or has another size ("Installed
// client damaged: <file>: ...") makes it install the client again from its package in the
// download directory, digest checked, without the server ("Repaired the damaged client from its
// package: <version>"), else the client before it from its backup ("Repaired the damaged client
// from its backup: <version> (<why not the package>)"); when both fail ("Damaged client not
// repaired: <failure>; <failure>") the start is refused the same way, with the notice
// "本机安装不完整…". True otherwise. Never throws. Without `check_record` (the repair just before
// the application starts, once the first one has compared) the record is not compared again.
bool repair_interrupted_installation(const UpdateContext& context, bool check_record = true);

}  // namespace brellium
