/*
 * Checks the part arithmetic at its boundaries, the part file names and the megabyte texts.
 * Nothing is downloaded and no file is touched: the expectations compare plain values computed
 * from sizes, paths and indexes.
 */
#include "launcher/download/download_parts.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "launcher/download/parallel_download.h"

namespace brellium {
namespace {

namespace fs = std::filesystem;

TEST(PartPlan, SplitsIntoHalfMebibyteRangesWithShortLastPart) {
  struct Case {
    std::uint64_t total;
    std::size_t parts;
    DownloadPart last;
  };
  // Sizes sit on a boundary and one past it: 524288 fills one part, 524289 leaves a second of a
  // single byte.
  const Case cases[] = {
      {1, 1, {0, 0, 0}},
      {524288, 1, {0, 0, 524287}},
      {524289, 2, {1, 524288, 524288}},
      {4194304, 8, {7, 3670016, 4194303}},
      {4194305, 9, {8, 4194304, 4194304}},
  };
  for (const auto& c : cases) {
    std::vector<DownloadPart> plan;
    for (std::size_t i = 0; i < download_part_count(c.total); ++i) plan.push_back(download_part_at(c.total, i));
    ASSERT_EQ(plan.size(), c.parts) << c.total;
    EXPECT_EQ(plan.back().index, c.last.index);
    EXPECT_EQ(plan.back().start, c.last.start);
    EXPECT_EQ(plan.back().end, c.last.end);
    // Ends are inclusive, so the next part must start exactly one byte later: no gap, no overlap.
    for (std::size_t i = 0; i + 1 < plan.size(); ++i) EXPECT_EQ(plan[i].end + 1, plan[i + 1].start);
  }
  EXPECT_EQ(download_part_count(0), 0u);
}

TEST(PartPlan, PartFileNamesAndMegabyteTexts) {
  fs::path temp = fs::path("dl") / "brellium_client_1.2.0.zip.part";
  EXPECT_EQ(part_file_path(temp, 0), fs::path("dl") / "brellium_client_1.2.0.zip.part.part-00000");
  EXPECT_EQ(part_file_path(temp, 42), fs::path("dl") / "brellium_client_1.2.0.zip.part.part-00042");
  // Five digits is a minimum width, so a larger index keeps all its digits.
  EXPECT_EQ(part_file_path(temp, 123456), fs::path("dl") / "brellium_client_1.2.0.zip.part.part-123456");
  // 1101004 and 1101005 straddle a rounding step: divided by 1048576 they fall just under and just
  // over 1.05.
  const std::pair<std::uint64_t, const char*> mb[] = {{0, "0.0"},       {4194304, "4.0"},    {4194305, "4.0"},
                                                      {104857, "0.1"},  {52428, "0.0"},      {1101004, "1.0"},
                                                      {1101005, "1.1"}, {268435456, "256.0"}};
  for (const auto& [bytes, text] : mb) EXPECT_EQ(format_mb(bytes), text) << bytes;
}

}  // namespace
}  // namespace brellium
