#include "launcher/update_check/version_offer.h"

#include <gtest/gtest.h>

#include <string>

#include "launcher/base/errors.h"

namespace brellium {
namespace {

const Record kLocal = {{"version", "1.0.68"}, {"auth", {{"server_url", "https://h/base/"}}}};

// Every member the launcher uses is read once, here: addresses resolved and cut, digests trimmed
// in lower case, a size that is not a whole number set aside, the chunk map resolved or the reason
// it is not used.
TEST(VersionOffer, ReadsEveryMemberOnce) {
  Record response = {{"version", "1.0.70"},         {"download_url", " files/c.zip "},
                     {"sha256", "\u3000ABCDEF "},   {"size", 1234},
                     {"min_supported", "1.0.69"},   {"chunk_map_url", "/files/c.zip.chunks"},
                     {"chunk_map_sha256", " FF00 "}};
  Record mirrors = Record::array();
  for (int i = 0; i < 70; ++i) mirrors.push_back("https://m" + std::to_string(i) + "/c.zip");
  response["download_mirrors"] = mirrors;
  VersionOffer offer = read_version_offer(kLocal, response, false);
  EXPECT_EQ(offer.response, response);
  EXPECT_FALSE(offer.is_signed);
  EXPECT_EQ(offer.version, "1.0.70");
  ASSERT_EQ(offer.urls.size(), DOWNLOAD_ADDRESS_LIMIT);
  EXPECT_EQ(offer.addresses_offered, 71u);
  EXPECT_EQ(offer.urls.front(), "https://h/base/files/c.zip");
  EXPECT_EQ(offer.sha256, "abcdef");
  EXPECT_EQ(offer.size, 1234u);
  EXPECT_EQ(offer.ignored_size, "");
  EXPECT_EQ(offer.minimum, "1.0.69");
  EXPECT_EQ(offer.chunk_map_url, "https://h/base/files/c.zip.chunks");
  EXPECT_EQ(offer.chunk_map_sha256, "ff00");
  EXPECT_EQ(offer.chunk_map_unused, "");
  EXPECT_NO_THROW(require_installable_offer(offer));

  response = {{"size", "5 MB"}, {"chunk_map_url", "c.chunks"}};
  offer = read_version_offer(kLocal, response, false);
  EXPECT_TRUE(offer.urls.empty());
  EXPECT_EQ(offer.version, "");
  EXPECT_EQ(offer.size, 0u);
  EXPECT_EQ(offer.ignored_size, "5 MB");
  EXPECT_EQ(offer.chunk_map_url, "");
  EXPECT_EQ(offer.chunk_map_unused, "server did not provide chunk_map_sha256");
  try {
    require_installable_offer(offer);
    ADD_FAILURE();
  } catch (const LauncherError& e) {
    EXPECT_STREQ(e.what(), "server did not provide sha256");
  }
  offer.sha256 = "ab";
  offer.version = "1.2/../../x";
  EXPECT_THROW(require_installable_offer(offer), LauncherError);

  // A signed offer's minimum must fit; an unsigned one is read as it is.
  response = {{"version", "1.0.70"}, {"minimum_supported_version", "1.0.99"}};
  EXPECT_EQ(read_version_offer(kLocal, response, false).minimum, "1.0.99");
  EXPECT_THROW(read_version_offer(kLocal, response, true), LauncherError);
}

// Only a signature can make a release whole-client; an unsigned request is set aside for one log
// line, and a signed member that is not a boolean refuses the offer.
TEST(VersionOffer, WholeClientOnlyWhenSigned) {
  struct Case {
    Record member;
    bool is_signed;
    bool whole;
    const char* ignored;
    bool throws;
  };
  const Case cases[] = {
      {true, true, true, "", false},       {false, true, false, "", false},  {nullptr, true, false, "", false},
      {true, false, false, "true", false}, {false, false, false, "", false}, {"yes", false, false, "yes", false},
      {"true", true, false, "", true},     {1, true, false, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member.dump() + (c.is_signed ? " signed" : " unsigned"));
    Record response = {{"version", "1.0.71"}, {"whole_client", c.member}};
    if (c.throws) {
      try {
        read_version_offer(kLocal, response, c.is_signed);
        ADD_FAILURE();
      } catch (const LauncherError& e) {
        EXPECT_EQ(std::string(e.what()), "version response whole_client is not true or false: " + value_text(c.member));
      }
      continue;
    }
    const VersionOffer offer = read_version_offer(kLocal, response, c.is_signed);
    EXPECT_EQ(offer.whole_client, c.whole);
    EXPECT_EQ(offer.ignored_whole_client, c.ignored);
  }
  EXPECT_FALSE(read_version_offer(kLocal, {{"version", "1.0.71"}}, true).whole_client);
}

}  // namespace
}  // namespace brellium
