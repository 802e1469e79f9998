/*
 * Pins jaro to known scores and checks that closest_match returns the best candidate, or none when
 * nothing is close enough.
 */
#include "cli/suggest.h"

#include <gtest/gtest.h>

namespace quillet::cli {
namespace {

TEST(Jaro, KnownValues) {
  EXPECT_DOUBLE_EQ(jaro("", ""), 1.0);
  EXPECT_DOUBLE_EQ(jaro("abc", ""), 0.0);
  EXPECT_DOUBLE_EQ(jaro("format", "format"), 1.0);
  EXPECT_DOUBLE_EQ(jaro("abc", "xyz"), 0.0);
  // All six bytes match, but "th" and "ht" disagree in two places, which makes one transposition:
  // (1 + 1 + 5/6) / 3 = 0.944.
  EXPECT_NEAR(jaro("martha", "marhta"), 0.944, 0.001);
  // Four bytes match, as the x lies outside the window of 3: (4/5 + 4/8 + 1) / 3 = 0.767.
  EXPECT_NEAR(jaro("dixon", "dicksonx"), 0.767, 0.001);
}

TEST(ClosestMatch, PicksTheMostSimilarAboveTheThreshold) {
  const std::vector<std::string> commands = {"rewrite", "auth", "clickhouse", "help"};
  EXPECT_EQ(closest_match("rewrit", commands), "rewrite");
  EXPECT_EQ(closest_match("clikhouse", commands), "clickhouse");
  EXPECT_EQ(closest_match("xyz", commands), std::nullopt);
  EXPECT_EQ(closest_match("formt", {"file", "format", "workspace"}), "format");
  EXPECT_EQ(closest_match("anything", {}), std::nullopt);
}

}  // namespace
}  // namespace quillet::cli
