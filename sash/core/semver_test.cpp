/*
 * Checks that SemVer::parse fills each field, that precedence runs through pre-release, patch,
 * minor and major in order, that build metadata does not affect equality, and that malformed texts
 * are rejected.
 */
#include "sash/core/semver.h"

#include <gtest/gtest.h>

namespace sash {
namespace {

TEST(SemVer, ParsesAndOrders) {
  auto v = SemVer::parse("0.3.4");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 0u);
  EXPECT_EQ(v->minor, 3u);
  EXPECT_EQ(v->patch, 4u);
  EXPECT_TRUE(v->pre.empty());
  EXPECT_TRUE(v->build.empty());
  // Adjacent pairs each test one rule: a shorter list first, numeric below alphanumeric, 2 below
  // 11, any pre-release below the release, and 0.3.5 below 0.10.0.
  const char* ascending[] = {"0.3.4-alpha",  "0.3.4-alpha.1", "0.3.4-alpha.beta",
                             "0.3.4-beta.2", "0.3.4-beta.11", "0.3.4-rc.1",
                             "0.3.4",        "0.3.5",         "0.10.0",
                             "1.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    EXPECT_LT(*SemVer::parse(ascending[i]), *SemVer::parse(ascending[i + 1]))
        << ascending[i] << " < " << ascending[i + 1];
  }
  EXPECT_EQ(*SemVer::parse("1.2.3+build.5"), *SemVer::parse("1.2.3"));
}

TEST(SemVer, RejectsMalformed) {
  // Covers too few and too many parts, a leading zero, a non-digit, an empty part after '-' or
  // '+', and a prefix letter.
  for (const char* bad :
       {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3+", "v1.2.3"}) {
    EXPECT_FALSE(SemVer::parse(bad)) << bad;
  }
}

}  // namespace
}  // namespace sash
