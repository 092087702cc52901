// The launcher's surroundings in one seam: the clocks, the pause, the free space of a file system,
// a look at the file operations of an installation, and the time limits of waits and transfers.
// Code that needs any of them takes an Env& from its caller; Env::standard() is the real one, which
// main() passes down. A test derives from EnvWrapper, which passes every call on to another Env,
// and overrides only what it needs (a recorded pause, a fixed clock, a small disk, a shorter limit).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

namespace brellium {

// The limits in force, as leveldb's Options: one typed structure whose defaults are the standard
// values; a test or a benchmark copies it and changes the few it shortens. Each module names its
// standard values beside the code that keeps them (download_limits.h, update_lock.h,
// verified_version.h) and checks at compile time that they are the ones here.
struct Limits {
  // The download: the read timeout of the launcher's own HTTP client, the limit of one run of the
  // curl tool for a range, the probes' limit, and the floor and budget of transfer_meter.h.
  int read_timeout_seconds = 180;
  int range_tool_seconds = 45;
  int probe_timeout_seconds = 15;
  std::uint64_t floor_bytes_per_second = 4096;
  double floor_window_seconds = 30;
  double idle_budget_seconds = 120;
  // The wait for another launcher's update of the same root (update_lock.h): its whole length,
  // the pause between tries, and how long a holder may leave the lock unrefreshed.
  std::chrono::milliseconds update_lock_wait{600000};
  std::chrono::milliseconds update_lock_poll{200};
  std::chrono::milliseconds update_lock_stale{30000};
  // The version check as a whole and the pause before a torn response/signature pair is fetched
  // again (verified_version.h).
  std::chrono::milliseconds version_check{60000};
  std::chrono::milliseconds torn_pair_pause{1000};
  // The self-check of a whole-client release's staged launcher (staged_self_check.h).
  std::chrono::milliseconds self_check{30000};
};

// A file operation of an installation, as Env::before_file_operation sees it.
enum class FileOperation {
  copy,    // a file or a tree copied: (source, target)
  rename,  // an entry renamed or moved: (source, target)
  remove,  // an entry removed with everything below it: (path, empty)
};

// "copy", "rename" or "remove".
std::string_view file_operation_name(FileOperation operation);

class Env {
 public:
  virtual ~Env() = default;

  // The real surroundings: the steady and the system clock, real pauses, the file system's own
  // free-space figure, no look at file operations, Limits{}.
  static Env& standard();

  // Seconds on a clock that never goes back.
  virtual double monotonic_seconds() = 0;
  // Seconds since 1970-01-01 UTC on the system clock.
  virtual std::int64_t unix_seconds() = 0;
  // Blocks the calling thread for `duration`; `meanwhile`, when not empty, is called about every
  // 50 ms (a progress window's keep-alive interval) while it waits.
  virtual void sleep(std::chrono::milliseconds duration, const std::function<void()>& meanwhile) = 0;
  // Bytes the launcher may still write on the file system holding `path` (file_system.h's
  // free_space). Throws IoError when the system cannot tell.
  virtual std::uint64_t free_space(const std::filesystem::path& path) = 0;
  // Called before each file operation of an installation that changes the install root or the
  // state it resumes from: the backup's copies, the copies of the new items, every rename of the
  // swap and its undo (the journal's own publication included), the moves of obsolete items, the
  // journal's removal and the removal of the finished work directory. Throwing makes that one
  // operation fail. Not seen: the clean-up of what a failed installation leaves behind (an
  // incomplete backup, an undone one, the work directory before the journal exists), the removal of
  // an empty "replacing" directory, the staging directory's removal and the retention's removal of
  // old backups and packages: none of them changes what a later start relies on.
  virtual void before_file_operation(FileOperation operation, const std::filesystem::path& first,
                                     const std::filesystem::path& second) = 0;
  // The limits in force.
  virtual Limits limits() = 0;
};

// An Env that passes every call on to `target`; derive from it to replace a few.
class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(Env& target) : target_(target) {}
  Env& target() const { return target_; }

  double monotonic_seconds() override { return target_.monotonic_seconds(); }
  std::int64_t unix_seconds() override { return target_.unix_seconds(); }
  void sleep(std::chrono::milliseconds duration, const std::function<void()>& meanwhile) override {
    target_.sleep(duration, meanwhile);
  }
  std::uint64_t free_space(const std::filesystem::path& path) override { return target_.free_space(path); }
  void before_file_operation(FileOperation operation, const std::filesystem::path& first,
                             const std::filesystem::path& second) override {
    target_.before_file_operation(operation, first, second);
  }
  Limits limits() override { return target_.limits(); }

 private:
  Env& target_;
};

}  // namespace brellium
