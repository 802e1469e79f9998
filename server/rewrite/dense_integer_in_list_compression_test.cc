/*
 * Runs one rule over short statements and checks the SQL that comes out, or the reason given for
 * leaving a list alone. The first test is a table of input and expected text handed to run_cases,
 * where a reason for keeping a list follows "! ". The other two build long lists in loops, call
 * rewrite directly and look at the applied and skipped entries on either side of a limit. All of
 * them pass the same item threshold, 4, so that short lists are enough to reach the rule.
 */
#include "rewrite/dense_integer_in_list_compression.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rewrite/rewrite.h"
#include "rewrite/test_script.h"

namespace quillet::rewrite {
namespace {

// Passes the same 4 as run_cases, so the tests that call rewrite themselves work under the table's
// threshold.
Options named(Dialect dialect, std::vector<std::string> rules) { return test_options(dialect, std::move(rules), 4); }

void run_cases(const std::vector<std::string>& rules, const std::vector<ExpectedRewrite>& cases) {
  expect_rewrites(rules, 4, cases);
}

// A list of three items comes back without a reason, while a longer one that is kept says why. In
// the second case the values 1 to 16 arrive out of order with 3 given twice, and still form one
// range; -4 and 30 stay in a short IN beside it. Where NOT IN is rewritten, the NOT encloses range
// and remainder together. The last case ends a run at 9223372036854775807, where stepping one past
// the end would overflow.
TEST(DenseIntegerInListCompression, RangesWhereTheyAreShorter) {
  run_cases(
      {"dense_integer_in_list_compression"},
      {
          {"under the threshold", Dialect::Postgres, "SELECT 1 FROM t WHERE x IN (1, 2, 3)",
           "SELECT 1 FROM t WHERE x IN (1, 2, 3);\n"},
          {"postgres: a run and what is left, duplicates and order aside", Dialect::Postgres,
           "SELECT 1 FROM t WHERE x IN (9, 1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 12, 13, 14, 15, 3, 16, 30, -4)",
           "SELECT 1 FROM t WHERE (x BETWEEN 1 AND 16 AND x = trunc(x) OR x IN (-4, 30));\n"},
          {"NOT IN negated whole, signs and comments read", Dialect::Sqlite,
           "DELETE FROM t WHERE t.x NOT IN (-/*c*/ 2, -1, 0, +1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, "
           "18, 19, 20, 21, 22, 23, 24, 25)",
           "DELETE FROM t WHERE (NOT (CAST(t.x AS BIGINT) BETWEEN -2 AND 25 AND t.x IN (CAST(t.x AS BIGINT))));\n"},
          {"clickhouse NOT IN", Dialect::ClickHouse,
           "SELECT 1 FROM t WHERE x NOT IN (100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 7)",
           "SELECT 1 FROM t WHERE (NOT (x IN (100) OR ifNull(x BETWEEN 100 AND 111 AND x = floor(x) OR x IN (7), 0)));\n"},
          {"clickhouse", Dialect::ClickHouse,
           "SELECT 1 FROM t WHERE x IN (100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111)",
           "SELECT 1 FROM t WHERE (x IN (100) OR ifNull(x BETWEEN 100 AND 111 AND x = floor(x), 0));\n"},
          {"NOT IN kept on PostgreSQL", Dialect::Postgres,
           "SELECT 1 FROM t WHERE x NOT IN (1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20)",
           "SELECT 1 FROM t WHERE x NOT IN (1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20);\n"
           "! PostgreSQL tests NOT IN over a literal list with one hash lookup per row, and measured faster than "
           "ranges tested one after another; NOT IN is kept"},
          {"no run long enough", Dialect::Postgres, "SELECT 1 FROM t WHERE x IN (1, 2, 3, 5, 6, 7, 9)",
           "SELECT 1 FROM t WHERE x IN (1, 2, 3, 5, 6, 7, 9);\n"
           "! no run of consecutive values is long enough to be shorter as a range"},
          {"NULL item", Dialect::Postgres, "SELECT 1 FROM t WHERE x IN (1, 2, 3, NULL)",
           "SELECT 1 FROM t WHERE x IN (1, 2, 3, NULL);\n"
           "! the list holds NULL, which makes NOT IN never true; ranges do not keep that, so such lists stay"},
          {"strings", Dialect::Postgres, "SELECT 1 FROM t WHERE x IN ('1', '2', '3', '4')",
           "SELECT 1 FROM t WHERE x IN ('1', '2', '3', '4');\n! only lists of integers are written as ranges"},
          {"beyond 64 bits", Dialect::Postgres, "SELECT 1 FROM t WHERE x IN (1, 2, 3, 99999999999999999999)",
           "SELECT 1 FROM t WHERE x IN (1, 2, 3, 99999999999999999999);\n"
           "! the list holds integers beyond 64 bits"},
          {"items that are not literals, a list inside them reported first", Dialect::Postgres,
           "SELECT 1 FROM t WHERE x IN (1, 2, 3, f(y IN (5, 6, 7, 8)))",
           "SELECT 1 FROM t WHERE x IN (1, 2, 3, f(y IN (5, 6, 7, 8)));\n"
           "! the list holds items that are not plain literals"
           "! no run of consecutive values is long enough to be shorter as a range"},
          {"an expression on the left", Dialect::Postgres, "SELECT 1 FROM t WHERE x + 1 IN (1, 2, 3, 4)",
           "SELECT 1 FROM t WHERE x + 1 IN (1, 2, 3, 4);\n"
           "! the left side is not a plain column, which the rewritten comparison must name on its own"},
          {"the top of int64 ends a run", Dialect::Postgres,
           "SELECT 1 FROM t WHERE x IN (9223372036854775807, 9223372036854775806, 9223372036854775805, "
           "9223372036854775804, 9223372036854775803, 9223372036854775802)",
           "SELECT 1 FROM t WHERE (x BETWEEN 9223372036854775802 AND 9223372036854775807 AND x = trunc(x));\n"},
      });
}

// Tests the cap from both sides, with lists that differ by a single run.
TEST(DenseIntegerInListCompression, AtMost32Ranges) {
  // Runs of 20 values with gaps between them: each run pays as a range.
  auto runs = [](int count) {
    std::string sql = "SELECT 1 FROM t WHERE x IN (";
    for (int run = 0; run < count; ++run) {
      // Run r holds r * 100 to r * 100 + 19: run 1 is 100 to 119, and the gap up to 200 keeps it
      // from merging with run 2. Only the last value of the last run gets the closing parenthesis
      // in place of a separator.
      for (int i = 0; i < 20; ++i) sql += std::to_string(run * 100 + i) + (run + 1 == count && i == 19 ? ")" : ", ");
    }
    return sql;
  };
  const auto options = named(Dialect::Postgres, {"dense_integer_in_list_compression"});
  // 32 runs are 640 items and exactly reach the cap, which is still allowed.
  auto at_cap = rewrite(runs(32), options);
  // Has to stop the test on failure, since the next line reads through the result.
  ASSERT_TRUE(at_cap.has_value());
  EXPECT_EQ(at_cap->applied.size(), 1u);
  // With one run more the whole list stays as written; the first 32 runs are not turned into
  // ranges on their own.
  auto past_cap = rewrite(runs(33), options);
  ASSERT_TRUE(past_cap.has_value());
  EXPECT_TRUE(past_cap->applied.empty());
  ASSERT_EQ(past_cap->skipped.size(), 1u);
  EXPECT_EQ(past_cap->skipped[0].reason,
            "the list makes more than 32 ranges, which each row tests one after another where the list is one hash "
            "lookup");
}

TEST(DenseIntegerInListCompression, ClickHouseRangesStandForManyItems) {
  // Two runs of 20 and 30 values: 25 items per range.
  std::string sql = "SELECT 1 FROM t WHERE x IN (";
  // Each value is followed by a separator, the last one too, because the second run comes right
  // after it.
  for (int i = 0; i < 20; ++i) sql += std::to_string(i) + ", ";
  for (int i = 100; i < 130; ++i) sql += std::to_string(i) + (i == 129 ? ")" : ", ");
  auto options = named(Dialect::ClickHouse, {"dense_integer_in_list_compression"});
  // 50 items over 2 ranges average 25, which meets a floor of 25 exactly and misses one of 26, so
  // the limit includes equality.
  for (const auto& [floor, applied] : {std::pair{25u, 1u}, std::pair{26u, 0u}}) {
    options.clickhouse_items_per_range = floor;
    auto result = rewrite(sql, options);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->applied.size(), applied) << floor;
    if (applied == 0) {
      ASSERT_EQ(result->skipped.size(), 1u);
      // The reason quotes the configured floor of 26, not the average of 25 that the list reaches.
      EXPECT_NE(result->skipped[0].reason.find("stand for 26 items each"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace quillet::rewrite
