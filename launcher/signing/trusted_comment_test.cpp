/*
 * Checks that the parser finds fields by name whatever their order or separator, and that a
 * malformed comment raises LauncherError instead of yielding partial values.
 */
#include "launcher/signing/trusted_comment.h"

#include <gtest/gtest.h>

#include "launcher/base/errors.h"

namespace brellium {
namespace {

TEST(TrustedComment, ReadsTheFieldsInAnyOrderAndRefusesIncompleteOnes) {
  TrustedComment c = parse_trusted_comment("timestamp:100\texpires:200\tchannel:beta\tfile:version");
  EXPECT_EQ(c.timestamp, 100);
  EXPECT_EQ(c.expires, 200);
  EXPECT_EQ(c.channel, "beta");
  c = parse_trusted_comment("note:x  expires:7 timestamp:3");  // written with minisign -t
  EXPECT_EQ(c.timestamp, 3);
  EXPECT_EQ(c.expires, 7);
  EXPECT_FALSE(c.channel.has_value());
  EXPECT_EQ(parse_trusted_comment(make_trusted_comment(1, 2, "stable")).channel, "stable");
  for (const char* bad : {"", "timestamp:1", "expires:2", "timestamp:1 expires:", "timestamp:-1 expires:2",
                          "timestamp:1 expires:2x", "timestamp:1 timestamp:2 expires:3",
                          "timestamp:99999999999999999999 expires:1", "timestamp:1\u00a0expires:2"}) {
    EXPECT_THROW(parse_trusted_comment(bad), LauncherError) << bad;
  }
}

}  // namespace
}  // namespace brellium
