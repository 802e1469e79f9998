/*
 * Feeds small scripts through the rewriter and pins three outcomes for a long CASE: the exact text
 * of the lookup that replaces it, a report naming the rule and the reason when it is kept, and an
 * error when the output limit is too small. Most tests are tables of cases run through a shared
 * loop or helper, with the arm threshold lowered to 3 so that the SQL stays readable. Expected
 * scripts are compared whole, so the order of setup, fill, rewritten statement and cleanup is
 * checked along with the wording.
 */
#include "rewrite/case_lookup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rewrite/rewrite.h"
#include "rewrite/test_script.h"

namespace quillet::rewrite {
namespace {

// The 3 is the size from which a CASE, or an IN list, is taken, so the inputs here need only three
// arms. Options built this way also get past the floor on arms, whose default of 1000 would
// otherwise keep them as written.
Options named(Dialect dialect, std::vector<std::string> rules) { return test_options(dialect, std::move(rules), 3); }

void run_cases(const std::vector<std::string>& rules, const std::vector<ExpectedRewrite>& cases) {
  expect_rewrites(rules, 3, cases);
}

// The threshold counts WHENs as written, not rows. The second case has four arms but fills two
// rows: +01 reads as key 1, already seen, so 'again' is dropped as CASE would never reach it, and
// the NULL key matches nothing. A repeated key would also break the table's PRIMARY KEY.
TEST(CaseToTempTable, LookupsAndTheirForms) {
  // With a NULL result, COALESCE cannot tell a stored NULL from no row. In the SQLite case x = 2
  // finds one row, so count(*) is 1 and max gives its NULL, while x = 9 finds none and gives y. In
  // the bigint case the three stored values fit 32 bits; the ELSE, 2147483648, alone widens the
  // column. The CASE written twice must become the same subquery text in both places, since
  // PostgreSQL otherwise rejects x in the select list as ungrouped.
  run_cases(
      {"case_to_temp_table"},
      {
          {"under the threshold", Dialect::Postgres, "SELECT CASE x WHEN 1 THEN 'a' WHEN 2 THEN 'b' END FROM t",
           "SELECT CASE x WHEN 1 THEN 'a' WHEN 2 THEN 'b' END FROM t;\n"},
          {"postgres, no ELSE; a repeated key and a NULL key pass", Dialect::Postgres,
           "SELECT CASE t.x WHEN 1 THEN 'a' WHEN NULL THEN 'n' WHEN +01 THEN 'again' WHEN -2 THEN 'b''s' END FROM t",
           "CREATE TEMPORARY TABLE quillet_case_1 (quillet_k BIGINT PRIMARY KEY, quillet_v TEXT);\n"
           "INSERT INTO quillet_case_1 (quillet_k, quillet_v) VALUES (1, 'a'), (-2, 'b''s');\n"
           "ANALYZE quillet_case_1;\n"
           "SELECT (SELECT quillet_v FROM quillet_case_1 WHERE quillet_k = t.x) FROM t;\n"
           "DROP TABLE quillet_case_1;\n"},
          {"no dialect: the column must equal the key as it did the literal; an ELSE", Dialect::Generic,
           "SELECT CASE x WHEN 1 THEN 10 WHEN 2 THEN 20 WHEN 3 THEN 30 ELSE -1 END AS y FROM t",
           "CREATE TEMPORARY TABLE quillet_case_1 (quillet_k BIGINT PRIMARY KEY, quillet_v INTEGER);\n"
           "INSERT INTO quillet_case_1 (quillet_k, quillet_v) VALUES (1, 10), (2, 20), (3, 30);\n"
           "SELECT COALESCE((SELECT quillet_v FROM quillet_case_1 WHERE quillet_k = x AND x IN (quillet_k)), -1) AS y "
           "FROM t;\n"
           "DROP TABLE quillet_case_1;\n"},
          {"a NULL result beside an ELSE: whether a row was found decides", Dialect::Sqlite,
           "SELECT CASE WHEN x = 1 THEN 1.5 WHEN x = 2 THEN NULL WHEN x = 3 THEN 'c' ELSE y END FROM t",
           "CREATE TEMPORARY TABLE quillet_case_1 (quillet_k BIGINT PRIMARY KEY, quillet_v);\n"
           "INSERT INTO quillet_case_1 (quillet_k, quillet_v) VALUES (1, 1.5), (2, NULL), (3, 'c');\n"
           "SELECT (SELECT CASE WHEN count(*) = 0 THEN y ELSE max(quillet_v) END FROM quillet_case_1 WHERE quillet_k = "
           "x AND x IN (quillet_k)) FROM t;\n"
           "DROP TABLE quillet_case_1;\n"},
          {"an integer past 32 bits makes the results bigint, as PostgreSQL types the CASE", Dialect::Postgres,
           "SELECT CASE x WHEN 1 THEN 2147483647 WHEN 2 THEN -2147483648 WHEN 3 THEN 0 ELSE 2147483648 END FROM t",
           "CREATE TEMPORARY TABLE quillet_case_1 (quillet_k BIGINT PRIMARY KEY, quillet_v BIGINT);\n"
           "INSERT INTO quillet_case_1 (quillet_k, quillet_v) VALUES (1, 2147483647), (2, -2147483648), (3, 0);\n"
           "ANALYZE quillet_case_1;\n"
           "SELECT COALESCE((SELECT quillet_v FROM quillet_case_1 WHERE quillet_k = x), 2147483648) FROM t;\n"
           "DROP TABLE quillet_case_1;\n"},
          {"the same CASE twice is one table", Dialect::Postgres,
           "SELECT CASE x WHEN 1 THEN 2 WHEN 2 THEN 3 WHEN 3 THEN 4.5 END, count(*) FROM t GROUP BY CASE x WHEN 1 THEN "
           "2 WHEN 2 THEN 3 WHEN 3 THEN 4.5 END",
           "CREATE TEMPORARY TABLE quillet_case_1 (quillet_k BIGINT PRIMARY KEY, quillet_v NUMERIC);\n"
           "INSERT INTO quillet_case_1 (quillet_k, quillet_v) VALUES (1, 2), (2, 3), (3, 4.5);\n"
           "ANALYZE quillet_case_1;\n"
           "SELECT (SELECT quillet_v FROM quillet_case_1 WHERE quillet_k = x), count(*) FROM t GROUP BY (SELECT "
           "quillet_v FROM quillet_case_1 WHERE quillet_k = x);\n"
           "DROP TABLE quillet_case_1;\n"},
      });
}

// A kept CASE has to leave the script unchanged and give exactly one report. In the nested case
// the inner CASE has a single arm, under the threshold, so only the outer one is reported.
TEST(CaseToTempTable, KeptWithTheReason) {
  // Three arms reach the threshold, so what is added around them, not the size, decides the
  // refusal.
  const std::string arms = " WHEN 1 THEN 'a' WHEN 2 THEN 'b' WHEN 3 THEN 'c'";
  struct Refusal {
    const char* name;
    Dialect dialect;
    std::string sql;
    const char* reason;
  };
  // One bad arm refuses the whole CASE, as the cases with a single odd key or result show.
  // 9223372036854775808 is one more than int64_t holds, the type of a key. An ELSE column d gives
  // quoted results its own type in PostgreSQL, and the script does not say what that type is.
  const Refusal cases[] = {
      {"quoted keys", Dialect::Postgres, "SELECT CASE x WHEN '1' THEN 1 WHEN '2' THEN 2 WHEN '3' THEN 3 END FROM t",
       "a WHEN is a quoted literal"},
      {"decimal keys", Dialect::Postgres, "SELECT CASE x WHEN 1.5 THEN 1 WHEN 2 THEN 2 WHEN 3 THEN 3 END FROM t",
       "a WHEN is a number with a point"},
      {"keys past 64 bits", Dialect::Postgres,
       "SELECT CASE x WHEN 9223372036854775808 THEN 1 WHEN 2 THEN 2 WHEN 3 THEN 3 END FROM t", "beyond 64 bits"},
      {"an expression tested", Dialect::Postgres, "SELECT CASE x + 1" + arms + " END FROM t", "does not test a plain"},
      {"searched over two columns", Dialect::Postgres,
       "SELECT CASE WHEN x = 1 THEN 1 WHEN y = 2 THEN 2 WHEN x = 3 THEN 3 END FROM t", "one plain column"},
      {"searched with another comparison", Dialect::Postgres,
       "SELECT CASE WHEN x = 1 THEN 1 WHEN x > 2 THEN 2 WHEN x = 3 THEN 3 END FROM t", "one plain column"},
      {"a result that is an expression", Dialect::Postgres,
       "SELECT CASE x WHEN 1 THEN y WHEN 2 THEN 2 WHEN 3 THEN 3 END FROM t", "a result is not a plain literal"},
      {"a function ELSE", Dialect::Postgres, "SELECT CASE x" + arms + " ELSE lower(y) END FROM t",
       "the ELSE is neither"},
      {"strings and numbers", Dialect::Postgres, "SELECT CASE x WHEN 1 THEN 'a' WHEN 2 THEN 2 WHEN 3 THEN 3 END FROM t",
       "mix strings and numbers"},
      {"quoted results typed by the ELSE column", Dialect::Postgres, "SELECT CASE x" + arms + " ELSE d END FROM t",
       "take the type of the ELSE column"},
      {"decimals without a dialect", Dialect::Generic,
       "SELECT CASE x WHEN 1 THEN 1.0 WHEN 2 THEN 2 WHEN 3 THEN 3 END FROM t", "without a dialect"},
      {"clickhouse", Dialect::ClickHouse, "SELECT CASE x" + arms + " END FROM t", "no correlated subquery"},
      {"a view", Dialect::Postgres, "CREATE VIEW v AS SELECT CASE x" + arms + " END FROM t",
       "only SELECT, INSERT, UPDATE and DELETE"},
      {"the script uses a column name of the lookup", Dialect::Postgres,
       "SELECT CASE x" + arms + " END AS quillet_v FROM t", "already uses a name"},
      {"a nested CASE, for the other rule", Dialect::Postgres,
       "SELECT CASE x WHEN 1 THEN CASE y WHEN 1 THEN 1 END WHEN 2 THEN 2 WHEN 3 THEN 3 END FROM t",
       "nested_case_to_temp_table takes"},
  };
  // The ASSERT lines guard what follows them: the result is dereferenced and skipped[0] is read,
  // so a failure there must end the test. The reason is matched as a fragment, which lets the full
  // message carry more words.
  for (const auto& c : cases) {
    auto result = rewrite(c.sql, named(c.dialect, {"case_to_temp_table"}));
    ASSERT_TRUE(result) << c.name;
    EXPECT_TRUE(result->applied.empty()) << c.name;
    ASSERT_EQ(result->skipped.size(), 1u) << c.name;
    EXPECT_EQ(result->skipped[0].rule, "case_to_temp_table") << c.name;
    EXPECT_NE(result->skipped[0].reason.find(c.reason), std::string::npos) << c.name << ": " << result->skipped[0].reason;
    EXPECT_EQ(to_script(*result), c.sql + ";\n") << c.name;
  }
}

TEST(CaseToTempTable, BothRulesAndTheInnerCasesOfARefusedOne) {
  // The outer CASE is not a lookup (its ELSE calls a function); each inner one is.
  const char* sql =
      "SELECT CASE a WHEN 1 THEN CASE b WHEN 1 THEN 1 WHEN 2 THEN 2 WHEN 3 THEN 3 END ELSE f(a) END FROM t";
  // The outer CASE counts 1 + 3 = 4 WHENs, enough to be reported, hence the line starting with an
  // exclamation mark. Its refusal does not stop the reading of what is inside it: only the inner
  // text is replaced, and the refused CASE uses up no table name, so the inner one is numbered 1.
  EXPECT_EQ(render_rewrite(sql, named(Dialect::Postgres, {"case_to_temp_table", "nested_case_to_temp_table"})),
            "CREATE TEMPORARY TABLE quillet_case_1 (quillet_k BIGINT PRIMARY KEY, quillet_v INTEGER);\n"
            "INSERT INTO quillet_case_1 (quillet_k, quillet_v) VALUES (1, 1), (2, 2), (3, 3);\n"
            "ANALYZE quillet_case_1;\n"
            "SELECT CASE a WHEN 1 THEN (SELECT quillet_v FROM quillet_case_1 WHERE quillet_k = b) ELSE f(a) END FROM "
            "t;\n"
            "DROP TABLE quillet_case_1;\n"
            "! the ELSE is neither a plain literal nor a plain column");
}

TEST(CaseToTempTable, WithListRulesInOneStatement) {
  Options options = named(Dialect::Postgres, {"case_to_temp_table", "in_list_to_temp_table"});
  // Both rules edit one statement: their setups follow one another before it, and the tables are
  // dropped in reverse order of creation. Numbering runs separately for the two name prefixes, so
  // both start at 1.
  EXPECT_EQ(render_rewrite("SELECT CASE x WHEN 1 THEN 1 WHEN 2 THEN 2 WHEN 3 THEN 3 END FROM t WHERE y IN (1, 2, 3)",
                           options),
            "CREATE TEMPORARY TABLE quillet_case_1 (quillet_k BIGINT PRIMARY KEY, quillet_v INTEGER);\n"
            "INSERT INTO quillet_case_1 (quillet_k, quillet_v) VALUES (1, 1), (2, 2), (3, 3);\n"
            "ANALYZE quillet_case_1;\n"
            "CREATE TEMPORARY TABLE quillet_in_1 (v BIGINT);\n"
            "INSERT INTO quillet_in_1 (v) VALUES (1), (2), (3);\n"
            "ANALYZE quillet_in_1;\n"
            "SELECT (SELECT quillet_v FROM quillet_case_1 WHERE quillet_k = x) FROM t WHERE y IN (SELECT v FROM "
            "quillet_in_1);\n"
            "DROP TABLE quillet_in_1;\n"
            "DROP TABLE quillet_case_1;\n");
}

TEST(CaseToTempTable, LookupsOnlyWhereARowMeetsEnoughArms) {
  // Outer arms 2 and 3, inner CASEs of 2 and 3 arms: a row meets at most 5 or 6 WHENs, though a
  // nested table would hold 4 or 9 rows.
  const std::string inner2 = "CASE b WHEN 1 THEN 1 WHEN 2 THEN 2 END";
  const std::string inner3 = "CASE b WHEN 1 THEN 1 WHEN 2 THEN 2 WHEN 3 THEN 3 END";
  // min_items is the threshold under which a CASE is passed over in silence; min_arms is the floor
  // under which one that reached the threshold is kept with a report. A null reason means no
  // report is expected, whether or not a lookup was made.
  struct Row {
    const char* name;
    std::string sql;
    const char* rule;
    uint64_t min_items;
    uint64_t min_arms;
    size_t applied;
    const char* reason;
  };
  // A nested CASE is measured by its outer arms plus its largest inner CASE. Two outer arms with
  // inner CASEs of three give 2 + 3 = 5, under 6, although eight WHENs are written. Three outer
  // arms with inner CASEs of two and three give 3 + 3 = 6, which is taken with a floor of 0 and
  // reported with a floor of 7. Both limits are inclusive: three arms pass a floor of 3.
  const Row rows[] = {
      {"flat, at the floor", "SELECT CASE a WHEN 1 THEN 1 WHEN 2 THEN 2 WHEN 3 THEN 3 END FROM t",
       "case_to_temp_table", 3, 3, 1, nullptr},
      {"flat, under the floor", "SELECT CASE a WHEN 1 THEN 1 WHEN 2 THEN 2 WHEN 3 THEN 3 END FROM t",
       "case_to_temp_table", 3, 4, 0, "a lookup pays only from 4 arms"},
      {"nested, 2 + 3 under the threshold of 6",
       "SELECT CASE a WHEN 1 THEN " + inner3 + " WHEN 2 THEN " + inner3 + " END FROM t", "nested_case_to_temp_table",
       6, 0, 0, nullptr},
      {"nested, 3 + 3 at it", "SELECT CASE a WHEN 1 THEN " + inner2 + " WHEN 2 THEN " + inner3 + " WHEN 3 THEN 7 END FROM t",
       "nested_case_to_temp_table", 6, 0, 1, nullptr},
      {"nested, 3 + 3 under the floor",
       "SELECT CASE a WHEN 1 THEN " + inner2 + " WHEN 2 THEN " + inner3 + " WHEN 3 THEN 7 END FROM t",
       "nested_case_to_temp_table", 6, 7, 0, "a lookup pays only from 7 arms"},
  };
  for (const auto& row : rows) {
    Options options = named(Dialect::Postgres, {row.rule});
    options.min_in_list_items = row.min_items;
    // Set for each row, since the value that comes with the test options would hide the floor
    // being tested.
    options.case_lookup_min_arms = row.min_arms;
    auto result = rewrite(row.sql, options);
    ASSERT_TRUE(result) << row.name;
    EXPECT_EQ(result->applied.size(), row.applied) << row.name;
    if (row.reason == nullptr) {
      EXPECT_TRUE(result->skipped.empty()) << row.name;
    } else {
      ASSERT_EQ(result->skipped.size(), 1u) << row.name;
      EXPECT_NE(result->skipped[0].reason.find(row.reason), std::string::npos) << row.name;
    }
  }
  // Pins the default, which the tests above do not use: without a lower setting, a CASE of a few
  // arms stays as written.
  EXPECT_EQ(Options{}.case_lookup_min_arms, 1000u);
}

TEST(CaseToTempTable, OutputLimitAndEffort) {
  std::string sql = "SELECT CASE x";
  // Each turn adds four tokens, and the text around the arms has three before and three after, so
  // the statement holds 3 + 800 + 3 = 806. The count at the end would be higher if the rule read
  // the statement a second time.
  for (int i = 0; i < 200; ++i) sql += " WHEN " + std::to_string(i) + " THEN " + std::to_string(i * 2);
  sql += " END FROM t";
  Options options = named(Dialect::Postgres, {"case_to_temp_table"});
  // Half the input's size cannot hold even the unchanged statement, so keeping the CASE is no way
  // out and the whole rewrite must fail as too large.
  options.max_output_bytes = sql.size() / 2;
  auto small = rewrite(sql, options);
  ASSERT_FALSE(small);
  EXPECT_TRUE(small.error().too_large);
  // Four times the size leaves room for the table's statements beside the rewritten one, so the
  // same CASE is now applied.
  options.max_output_bytes = sql.size() * 4;
  auto fits = rewrite(sql, options);
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->applied.size(), 1u);
  // Read once: the rule follows the pass that splits the script.
  EXPECT_EQ(fits->effort.tokens, 3u + 200 * 4 + 3);
}

}  // namespace
}  // namespace quillet::rewrite
