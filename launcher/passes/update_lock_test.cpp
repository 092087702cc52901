// The update lock: one update per root at a time, across processes, bounded waiting, released by
// the system when its holder dies; a link at its name is followed.
#include "launcher/passes/update_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "launcher/base/env.h"
#include "launcher/base/errors.h"
#include "launcher/base/install_paths.h"
#include "tests/support/recorded_progress.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_env.h"

namespace brellium {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testing::slurp;
using testing::TempDir;

// Waits of at most `wait_seconds`, in the standard polls of 200 ms, each pause given to `on_pause`
// instead of slept.
testing::TestEnv lock_wait_env(double wait_seconds, std::function<void(milliseconds)> on_pause) {
  testing::TestEnv env;
  env.limit_values.update_lock_wait = milliseconds(std::llround(wait_seconds * 1000));
  env.on_pause = std::move(on_pause);
  return env;
}

class UpdateLock : public ::testing::Test {
 protected:
  fs::path state() const { return paths_.state_dir; }
  // A fresh state directory whose update lock another holder took, its last refresh `ago`.
  std::optional<platform::FileLock> held_elsewhere(std::chrono::minutes ago) {
    fs::remove_all(state());
    fs::create_directories(state());
    std::optional<platform::FileLock> other = platform::try_lock_file(state() / "update.lock");
    if (other) fs::last_write_time(state() / "update.lock", fs::file_time_type::clock::now() - ago);
    return other;
  }
  TempDir tmp_;
  InstallPaths paths_ = install_paths_at(tmp_.path() / "root");
};

// Another holder releases the lock after `release_after` pauses (never: -1); the waiting bound is
// 1 s in pauses of 200 ms, recorded instead of slept.
TEST_F(UpdateLock, WaitsBoundedForAnotherHolder) {
  struct Case {
    const char* name;
    int release_after;
    bool acquired;
    int pauses;
  } cases[] = {
      {"free", -2, true, 0},
      {"released after three pauses", 3, true, 3},
      {"released at the last pause", 5, true, 5},
      {"held throughout", -1, false, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(state());
    std::optional<platform::FileLock> other;
    if (c.release_after != -2) {
      fs::create_directories(state());
      other = platform::try_lock_file(state() / "update.lock");
      ASSERT_TRUE(other.has_value());
    }
    std::vector<milliseconds> pauses;
    testing::TestEnv waiting = lock_wait_env(1, [&](milliseconds d) {
      pauses.push_back(d);
      if (static_cast<int>(pauses.size()) == c.release_after) other.reset();
    });
    if (c.acquired) {
      platform::FileLock lock = acquire_update_lock(paths_, waiting);
      EXPECT_TRUE(lock.held());
      // While it is held nobody else gets it.
      EXPECT_FALSE(platform::try_lock_file(state() / "update.lock").has_value());
    } else {
      try {
        acquire_update_lock(paths_, waiting);
        ADD_FAILURE() << "no failure";
      } catch (const LauncherError& e) {
        EXPECT_STREQ(e.what(), "another launcher is still updating this client");
      }
    }
    EXPECT_EQ(pauses.size(), static_cast<std::size_t>(c.pauses));
    const std::string log = fs::exists(paths_.log_file) ? slurp(paths_.log_file) : "";
    const bool logged = log.find("Waiting for another launcher to finish updating this client") != std::string::npos;
    EXPECT_EQ(logged, c.pauses > 0);
    fs::remove(paths_.log_file);
  }
  // Released when the holder goes away.
  { platform::FileLock again = acquire_update_lock(paths_, Env::standard()); }
  EXPECT_TRUE(platform::try_lock_file(state() / "update.lock").has_value());
}

// The waiter shows the progress window while it waits, and waits only as long as the holder keeps
// the lock file refreshed: a holder that stopped working (a stopped or hung process keeps its
// lock) is given up on once its last refresh is older than the grace.
TEST_F(UpdateLock, WaitsWithTheWindowAndOnlyForAHolderThatKeepsWorking) {
  struct Case {
    const char* name;
    bool holder_refreshes;  // at every pause
    bool acquired;
    int pauses;
    const char* failure;
  } cases[] = {
      {"a working holder that finishes", true, true, 3, ""},
      {"a holder that stopped", false, false, 1, "the launcher updating this client has stopped responding"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<platform::FileLock> other = held_elsewhere(std::chrono::minutes(1));
    ASSERT_TRUE(other.has_value());
    int pauses = 0;
    testing::TestEnv waiting = lock_wait_env(10, [&](milliseconds) {
      ++pauses;
      if (c.holder_refreshes) EXPECT_TRUE(other->refresh());
      if (pauses == 3) other.reset();
    });
    testing::RecordedProgress window;
    try {
      platform::FileLock lock = acquire_update_lock(paths_, waiting, &window);
      EXPECT_TRUE(c.acquired);
      // The new holder's refresh is fresh.
      EXPECT_LT(fs::file_time_type::clock::now() - fs::last_write_time(state() / "update.lock"),
                std::chrono::seconds(5));
    } catch (const LauncherError& e) {
      EXPECT_FALSE(c.acquired);
      EXPECT_STREQ(e.what(), c.failure);
    }
    EXPECT_EQ(pauses, c.pauses);
    using Calls = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(window.calls, (Calls{{"show", UPDATE_LOCK_WAIT_TEXT}, {"close", ""}}));
  }
}

// A holder that leaves its lock file unrefreshed but whose work is seen moving (the activity text
// changes) is waited for; once its work stops moving for the grace, on the waiter's clock, it is
// given up on. Each pause advances that clock by the pause, nothing is slept.
TEST_F(UpdateLock, AHolderWhoseWorkMovesIsWaitedForUntilItStopsMoving) {
  struct Case {
    const char* name;
    int moves;          // pauses at which the activity changes, from the first
    int release_after;  // the holder releases after this many pauses (-1: never)
    bool acquired;
  } cases[] = {
      {"moving until it finishes", 1000, 20, true},
      {"moved, then stopped", 3, -1, false},
      {"never moved", 0, -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<platform::FileLock> other = held_elsewhere(std::chrono::minutes(5));
    ASSERT_TRUE(other.has_value());
    int pauses = 0;
    double now = 0;
    testing::TestEnv waiting = lock_wait_env(600, [&](milliseconds d) {
      ++pauses;
      now += static_cast<double>(d.count()) / 1000;
      if (pauses == c.release_after) other.reset();
    });
    waiting.clock = [&now] { return now; };
    auto activity = [&] { return std::to_string(std::min(pauses, c.moves)); };
    try {
      platform::FileLock lock = acquire_update_lock(paths_, waiting, nullptr, activity);
      EXPECT_TRUE(c.acquired);
      EXPECT_EQ(pauses, c.release_after);
    } catch (const LauncherError& e) {
      EXPECT_FALSE(c.acquired);
      EXPECT_STREQ(e.what(), "the launcher updating this client has stopped responding");
      // Given up on at once without movement, else once more than the grace (30 s in pauses of 200 ms)
      // has passed since the last move.
      EXPECT_EQ(pauses, c.moves == 0 ? 1 : c.moves + 151) << c.name;
    }
  }
}

TEST_F(UpdateLock, TheSystemReleasesTheLockOfAKilledProcess) {
  fs::create_directories(state());
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto lock = platform::try_lock_file(state() / "update.lock");
    char c = lock ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_EQ(c, 'y');
  EXPECT_FALSE(platform::try_lock_file(state() / "update.lock").has_value());
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(platform::try_lock_file(state() / "update.lock").has_value());
}

TEST_F(UpdateLock, ALinkAtTheLockFileIsFollowed) {
  fs::create_directories(state());
  testing::write_file(tmp_.path() / "elsewhere.txt", "someone else's file");
  fs::create_symlink(tmp_.path() / "elsewhere.txt", state() / "update.lock");
  // The link is followed, as the system does: the lock is taken on its target, which keeps its bytes.
  testing::TestEnv no_wait = lock_wait_env(0, [](milliseconds) {});
  EXPECT_TRUE(acquire_update_lock(paths_, no_wait).held());
  EXPECT_TRUE(fs::is_symlink(state() / "update.lock"));
  EXPECT_EQ(slurp(tmp_.path() / "elsewhere.txt"), "someone else's file");
}

// The lock taken without waiting (for work a later start can do) is left when another launcher
// holds it, and once taken it is refreshed as any holder's: a launcher that waits for it meanwhile
// does not take an old refresh for a holder that stopped.
TEST_F(UpdateLock, TheLockTakenWithoutWaitingIsLeftWhenBusyAndRefreshedWhenTaken) {
  std::optional<platform::FileLock> other = held_elsewhere(std::chrono::minutes(60));
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(try_update_lock(paths_).has_value());
  other.reset();

  std::optional<platform::FileLock> taken = try_update_lock(paths_);
  ASSERT_TRUE(taken.has_value());
  EXPECT_LT(fs::file_time_type::clock::now() - fs::last_write_time(state() / "update.lock"), std::chrono::seconds(5));
  int pauses = 0;
  testing::TestEnv waiting = lock_wait_env(10, [&](milliseconds) {
    if (++pauses == 3) taken.reset();
  });
  EXPECT_TRUE(acquire_update_lock(paths_, waiting).held());
  EXPECT_EQ(pauses, 3);

  // Not there yet: made and taken; a directory at its name: left alone.
  fs::remove_all(state());
  fs::create_directories(state());
  EXPECT_TRUE(try_update_lock(paths_).has_value());
  fs::remove(state() / "update.lock");
  fs::create_directory(state() / "update.lock");
  EXPECT_FALSE(try_update_lock(paths_).has_value());
  EXPECT_TRUE(fs::is_directory(state() / "update.lock"));
}

}  // namespace
}  // namespace brellium
