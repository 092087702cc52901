#include "launcher/signing/rollout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "launcher/signing/signing_crypto.h"
#include "tests/support/temp_dir.h"

namespace brellium {
namespace {

// The place is the documented formula, so another implementation (or a later release of this
// one) puts every client where this one does.
TEST(Rollout, PlaceFollowsTheFormula) {
  // python3: int.from_bytes(sha256(b"<id>\n<version>").digest()[:8], "big") % 10000 / 100
  EXPECT_DOUBLE_EQ(rollout_place("0123456789abcdef0123456789abcdef", "1.0.71"), 91.32);
  EXPECT_DOUBLE_EQ(rollout_place("0123456789abcdef0123456789abcdef", "1.0.72"), 71.65);
  EXPECT_EQ(place_text(7.5), "7.50");
  EXPECT_EQ(deferred_update_text("1.0.71", 10, 57.31),
            "Update to 1.0.71 deferred: the release reaches 10 % of clients and this computer's place is 57.31");
  EXPECT_EQ(deferred_update_text("1.0.71", 0, 3), "Update to 1.0.71 deferred: the release is halted (0 % of clients)");
}

// The shares over 500 simulated clients: each percentage reaches about that share, a client
// inside a smaller share stays inside a larger one for the same release, and the next release
// draws another early group.
TEST(Rollout, SharesOverFiveHundredClientsNestAndChangePerRelease) {
  // Identifiers as random as drawn ones, but the same at every run (the table in the docs):
  // the first 16 bytes of SHA-256("client <i>").
  std::vector<std::string> ids;
  for (int i = 0; i < 500; ++i) {
    const std::array<unsigned char, 32> bytes = sha256_bytes("client " + std::to_string(i));
    char text[33];
    for (int k = 0; k < 16; ++k) std::snprintf(text + 2 * k, 3, "%02x", bytes[k]);
    ids.emplace_back(text, 32);
  }
  auto inside = [&](int percent, const std::string& version) {
    std::set<std::string> chosen;
    for (const auto& id : ids) {
      if (rollout_place(id, version) < percent) chosen.insert(id);
    }
    return chosen;
  };
  std::set<std::string> smaller;
  for (int percent : {1, 10, 50, 100}) {
    const std::set<std::string> chosen = inside(percent, "1.0.71");
    // Within five standard deviations of the binomial count.
    const double expected = 500.0 * percent / 100;
    const double spread = 5 * std::sqrt(500.0 * percent / 100 * (1 - percent / 100.0)) + 1;
    std::printf("[rollout] %3d %%: %3zu of 500 clients (expected %.0f)\n", percent, chosen.size(), expected);
    EXPECT_NEAR(static_cast<double>(chosen.size()), expected, spread) << percent;
    EXPECT_TRUE(std::includes(chosen.begin(), chosen.end(), smaller.begin(), smaller.end())) << percent;
    smaller = chosen;
  }
  EXPECT_EQ(smaller.size(), 500u);
  // Another release: another tenth, sharing only about a tenth of its members with this one's.
  const std::set<std::string> first = inside(10, "1.0.71");
  const std::set<std::string> next = inside(10, "1.0.72");
  std::vector<std::string> both;
  std::set_intersection(first.begin(), first.end(), next.begin(), next.end(), std::back_inserter(both));
  std::printf("[rollout] 10 %% of 1.0.71 and of 1.0.72: %zu and %zu clients, %zu in both\n", first.size(), next.size(),
              both.size());
  EXPECT_LT(both.size(), first.size() / 2);
}

// The identifier is drawn once and kept; whatever else is at its name is drawn again.
TEST(Rollout, TheIdentifierIsDrawnOnceAndKept) {
  testing::TempDir tmp;
  const InstallPaths paths = install_paths_at(tmp.path());
  const auto file = paths.state_dir / ROLLOUT_ID_FILE;
  std::string problem;
  const std::string id = rollout_identifier(paths, &problem);
  EXPECT_EQ(problem, "");
  EXPECT_EQ(id.size(), ROLLOUT_ID_DIGITS);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(testing::slurp(file), id + "\n");
  EXPECT_EQ(rollout_identifier(paths, &problem), id);
  EXPECT_FALSE(std::filesystem::exists(file.string() + ".tmp"));

  struct Case {
    const char* what;
    std::function<void()> make;
    const char* problem;
  };
  const std::vector<Case> cases = {
      {"garbage", [&] { testing::write_file(file, "not an identifier\n"); }, "holds no identifier"},
      {"too short", [&] { testing::write_file(file, id.substr(1) + "\n"); }, "holds no identifier"},
      {"empty", [&] { testing::write_file(file, ""); }, "holds no identifier"},
#ifndef _WIN32
      {"FIFO", [&] { ASSERT_EQ(mkfifo(file.c_str(), 0600), 0); }, "not a regular file"},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(file);
    c.make();
    problem.clear();
    const std::string drawn = rollout_identifier(paths, &problem);
    EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
    EXPECT_EQ(drawn.size(), ROLLOUT_ID_DIGITS);
    EXPECT_EQ(testing::slurp(file), drawn + "\n");
  }
  // Upper-case digits are the same identifier.
  std::string upper = id;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  testing::write_file(file, upper);
  EXPECT_EQ(rollout_identifier(paths), id);
}

}  // namespace
}  // namespace brellium
