#include "launcher/signing/accepted_signature_time.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "tests/support/temp_dir.h"

namespace brellium {
namespace {

TEST(AcceptedSignatureTime, FileIsReplacedWholeOnePerChannel) {
  testing::TempDir tmp;
  const auto state = tmp.path() / ".launcher";
  EXPECT_EQ(read_accepted_signature_time(state, "stable"), 0);
  write_accepted_signature_time(state, "stable", 1765800000);
  EXPECT_EQ(read_accepted_signature_time(state, "stable"), 1765800000);
  EXPECT_EQ(testing::slurp(state / ACCEPTED_SIGNATURE_TIME_FILE), "1765800000\n");
  write_accepted_signature_time(state, "stable", 5);
  EXPECT_EQ(read_accepted_signature_time(state, "stable"), 5);
  EXPECT_FALSE(std::filesystem::exists(state / (std::string(ACCEPTED_SIGNATURE_TIME_FILE) + ".tmp")));
  testing::write_file(state / ACCEPTED_SIGNATURE_TIME_FILE, "garbage");
  EXPECT_EQ(read_accepted_signature_time(state, "stable"), 0);

  // Other channels keep their own file, named so that no channel text can leave the directory.
  write_accepted_signature_time(state, "beta", 7);
  EXPECT_EQ(read_accepted_signature_time(state, "beta"), 7);
  EXPECT_EQ(read_accepted_signature_time(state, "stable"), 0);
  EXPECT_EQ(accepted_signature_time_file("beta"), "accepted_signature_time-beta");
  EXPECT_EQ(accepted_signature_time_file("../x y"), "accepted_signature_time-%2E%2E%2Fx%20y");
  EXPECT_EQ(accepted_signature_time_file(std::string(300, 'a')).size(),
            std::string("accepted_signature_time-").size() + 64);
  EXPECT_NE(accepted_signature_time_file(std::string(300, 'a')), accepted_signature_time_file(std::string(301, 'a')));
}

#ifndef _WIN32
// Whatever sits at the accepted time's name, the start neither hangs nor reads without end: only
// a short regular file counts, anything else is no time at all and is named for the log.
TEST(AcceptedSignatureTime, IsReadOnlyFromAShortRegularFile) {
  testing::TempDir tmp;
  const auto state = tmp.path() / ".launcher";
  const auto file = state / ACCEPTED_SIGNATURE_TIME_FILE;
  const auto elsewhere = tmp.path() / "elsewhere";
  testing::write_file(elsewhere, "1765800000\n");
  struct Case {
    const char* what;
    std::function<void()> make;
    std::int64_t expected;
    const char* problem;  // "" for none
  };
  const std::vector<Case> cases = {
      {"missing", [] {}, 0, ""},
      {"one line", [&] { testing::write_file(file, "1765800000\n"); }, 1765800000, ""},
      {"no line feed, a second line", [&] { testing::write_file(file, "17\n99"); }, 17, ""},
      {"32 bytes", [&] { testing::write_file(file, "1765800000" + std::string(22, '\n')); }, 1765800000, ""},
      {"33 bytes", [&] { testing::write_file(file, "1765800000" + std::string(23, '\n')); }, 0,
       "is longer than 32 bytes"},
      {"garbage", [&] { testing::write_file(file, "garbage"); }, 0, "holds no time"},
      {"empty", [&] { testing::write_file(file, ""); }, 0, "holds no time"},
      {"FIFO", [&] { ASSERT_EQ(mkfifo(file.c_str(), 0600), 0); }, 0, "is not a regular file"},
      {"directory", [&] { std::filesystem::create_directory(file); }, 0, "is not a regular file"},
      // A link is followed, as the system does: what it leads to decides.
      {"link to a time", [&] { std::filesystem::create_symlink(elsewhere, file); }, 1765800000, ""},
      {"link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", file); }, 0, "is not a regular file"},
      // A regular file whose read fails: the log keeps the system's reason.
      {"link to /proc/self/mem", [&] { std::filesystem::create_symlink("/proc/self/mem", file); }, 0,
       "cannot be read: Input/output error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(state);
    std::filesystem::create_directories(state);
    c.make();
    std::string problem;
    EXPECT_EQ(read_accepted_signature_time(state, "stable", &problem), c.expected);
    if (*c.problem == '\0') {
      EXPECT_EQ(problem, "");
    } else {
      EXPECT_EQ(problem, "Accepted signing time ignored: " + file.string() + " " + c.problem);
    }
  }
  EXPECT_EQ(testing::slurp(elsewhere), "1765800000\n");
}
#endif

}  // namespace
}  // namespace brellium
