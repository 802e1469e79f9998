#include "rewrite/rewrite.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "rewrite/lexer.h"

namespace quillet::rewrite {
namespace {

constexpr std::string_view kScript = "SELECT 1 WHERE a IN (1, 2, 3);\nINSERT INTO t VALUES (1), (2), (3)";

Options small(Dialect dialect = Dialect::Postgres) {
  Options options;
  options.dialect = dialect;
  options.min_in_list_items = 3;
  options.postgres_temp_table_min_items = 0;
  options.insert_chunk_size = 2;
  return options;
}

std::vector<std::string> applied_rules(const Result& result) {
  std::vector<std::string> rules;
  for (const auto& applied : result.applied) rules.push_back(applied.rule);
  return rules;
}

std::vector<std::string> skipped(const Result& result) {
  std::vector<std::string> out;
  for (const auto& s : result.skipped) out.push_back(s.rule + ": " + s.reason);
  return out;
}

TEST(Rewrite, RulesListOrSwitchesChooseTheRules) {
  struct Case {
    const char* name;
    Options options;
    std::vector<std::string> applied;
    std::vector<std::string> skipped;
  };
  Options both = small();
  Options none = small();
  none.in_list_to_temp_table = false;
  none.insert_values_split = false;
  Options case_switches = none;
  case_switches.case_to_temp_table = true;
  case_switches.nested_case_to_temp_table = true;
  Options split_only = small();
  split_only.rules = std::vector<std::string>{"insert_values_split", "insert_values_split"};
  Options named_others = small();
  named_others.rules = std::vector<std::string>{"in_list_to_any_array", "bogus", "in_list_to_temp_table"};
  Options empty_list = small();
  empty_list.rules = std::vector<std::string>{};
  const Case cases[] = {
      {"switches on", both, {"in_list_to_temp_table", "insert_values_split"}, {}},
      {"switches off", none, {}, {}},
      {"case switches, no CASE to take", case_switches, {}, {}},
      {"rules list overrides switches", split_only, {"insert_values_split"}, {}},
      {"rules list with others",
       named_others,
       {"in_list_to_any_array"},
       {"bogus: unknown rule"}},
      {"empty rules list", empty_list, {}, {}},
  };
  for (const auto& c : cases) {
    auto result = rewrite(kScript, c.options);
    ASSERT_TRUE(result.has_value()) << c.name;
    EXPECT_EQ(applied_rules(*result), c.applied) << c.name;
    EXPECT_EQ(skipped(*result), c.skipped) << c.name;
  }
}

TEST(Rewrite, ScriptAndSizes) {
  Options options = small();
  options.in_list_to_temp_table = false;
  const std::string_view sql = "  SELECT 1 ;\n\nINSERT INTO t VALUES (1), (2), (3);\n";
  auto result = rewrite(sql, options);
  ASSERT_TRUE(result.has_value());
  const auto script = to_script(*result);
  EXPECT_EQ(script, "SELECT 1;\nINSERT INTO t VALUES (1), (2);\nINSERT INTO t VALUES (3);\n");
  EXPECT_EQ(result->bytes_in, sql.size());
  EXPECT_EQ(result->bytes_out, script.size());
  ASSERT_EQ(result->statements.size(), 3u);
  for (const auto& statement : result->statements) EXPECT_EQ(statement.role, Role::Query);
  EXPECT_EQ(role_name(Role::Setup), "setup");
  EXPECT_EQ(role_name(Role::Cleanup), "cleanup");

  // ClickHouse inline data gets no terminator: it would become part of the data.
  auto data = rewrite("SELECT 1; INSERT INTO t FORMAT CSV\n1,2\n", small(Dialect::ClickHouse));
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(to_script(*data), "SELECT 1;\nINSERT INTO t FORMAT CSV\n1,2\n");
  EXPECT_EQ(data->bytes_out, to_script(*data).size());
}

TEST(Rewrite, ListsInsideAnInsertKeepItsRowsTogether) {
  auto result =
      rewrite("INSERT INTO t VALUES ((SELECT count() FROM u WHERE x IN (1, 2, 3))), (2), (3)", small(Dialect::ClickHouse));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(applied_rules(*result), std::vector<std::string>{"in_list_to_temp_table"});
  EXPECT_EQ(skipped(*result),
            std::vector<std::string>{"insert_values_split: the statement's IN lists were moved to temporary tables; "
                                     "its rows stay in one INSERT"});
  EXPECT_EQ(result->statements[result->statements.size() - 2].text(),
            "INSERT INTO t VALUES ((SELECT count() FROM u WHERE x GLOBAL IN (SELECT v FROM quillet_in_1 WHERE v = o))), "
            "(2), (3)");
}

TEST(Rewrite, UnreadableScriptIsAnError) {
  auto result = rewrite("SELECT 1;\n\n  SELECT $a$ never closed", small());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().line, 3u);
  EXPECT_EQ(result.error().column, 10u);
  EXPECT_EQ(describe(result.error()), "unterminated dollar-quoted string at line 3, column 10");
}

std::string repeat(std::string_view text, size_t n) {
  std::string out;
  out.reserve(text.size() * n);
  for (size_t i = 0; i < n; ++i) out += text;
  return out;
}

// x IN (x IN (... x IN (1) ...)), n lists deep.
std::string nested_lists(size_t n) {
  return "SELECT * FROM t WHERE " + repeat("x IN (", n) + "1" + repeat(")", n);
}

// A script that names quillet_in_1 ... quillet_in_n, then n statements with a small list each.
std::string reserved_names(size_t n) {
  std::string sql = "SELECT quillet_in_1";
  for (size_t i = 2; i <= n; ++i) sql += ", quillet_in_" + std::to_string(i);
  sql += " FROM t;\n";
  return sql + repeat("SELECT 1 FROM t WHERE x IN (1, 2);\n", n);
}

// A script that names quillet_case_1 ... quillet_case_n, then n statements with a CASE each.
std::string reserved_case_names(size_t n) {
  std::string sql = "SELECT quillet_case_1";
  for (size_t i = 2; i <= n; ++i) sql += ", quillet_case_" + std::to_string(i);
  sql += " FROM t;\n";
  return sql + repeat("SELECT CASE x WHEN 1 THEN 10 WHEN 2 THEN 20 END FROM t;\n", n);
}

// n lists in one statement, each with a few literals before an item that is not one.
std::string many_lists(size_t n) {
  return "SELECT 1 FROM t WHERE a = 1" + repeat(" AND x IN (1, 2, 3, 4, y) AND z IN (5, 6, 7)", n);
}

// Statements every rule reads and two of them rewrite: lists to temporary tables, an INSERT
// split, and a CASE too short to take.
std::string rewritten_script(size_t n) {
  return repeat("SELECT CASE y WHEN 1 THEN 2 END FROM t WHERE z IN (5, 6, 7);\nINSERT INTO t VALUES (1), (2), (3);\n", n);
}

uint64_t tokens_in(const std::string& sql, Dialect dialect) {
  Lexer lexer(sql, dialect);
  Token token;
  uint64_t tokens = 0;
  while (lexer.next(token)) ++tokens;
  return tokens;
}

TEST(Rewrite, StepsGrowLinearlyWithTheInput) {
  struct Case {
    const char* name;
    std::string (*sql)(size_t);
    uint64_t min_in_list_items;
    uint64_t Effort::*steps;
    bool case_rule = false;  // the CASE rule on, from its first arm
    // No list an OR calls off, no list that holds other items: each token is read exactly once.
    bool read_once = false;
  };
  const Case cases[] = {
      {"nested lists, tokens", nested_lists, 1000, &Effort::tokens},
      {"nested lists, each reported", nested_lists, 1, &Effort::tokens},
      {"reserved names, names probed", reserved_names, 1000, &Effort::names_probed},
      {"reserved names, tokens", reserved_names, 1, &Effort::tokens},
      {"reserved CASE names, names probed", reserved_case_names, 1, &Effort::names_probed, true},
      {"many lists, tokens", many_lists, 3, &Effort::tokens},
      {"rewritten statements, read once", rewritten_script, 3, &Effort::tokens, true, true},
  };
  constexpr size_t kSmall = 2000;
  for (const auto& c : cases) {
    Options options = small(Dialect::Generic);
    options.min_in_list_items = c.min_in_list_items;
    options.case_to_temp_table = c.case_rule;
    options.case_lookup_min_arms = 0;
    uint64_t steps[2] = {};
    for (const size_t n : {kSmall, 2 * kSmall}) {
      const std::string sql = c.sql(n);
      auto result = rewrite(sql, options);
      ASSERT_TRUE(result.has_value()) << c.name;
      steps[n == kSmall ? 0 : 1] = result->effort.*c.steps;
      if (c.read_once) {
        EXPECT_FALSE(result->applied.empty()) << c.name;
        EXPECT_EQ(result->effort.tokens, tokens_in(sql, options.dialect)) << c.name;
      }
    }
    EXPECT_GE(steps[0], kSmall) << c.name;
    // Twice the input, about twice the steps: 2.2x leaves room for what does not grow with n.
    EXPECT_LE(steps[1] * 10, steps[0] * 22) << c.name << ": " << steps[0] << " then " << steps[1];
  }
}

TEST(Rewrite, DeeplyNestedListsNeedNoStack) {
  const std::string sql = nested_lists(1'000'000);
  auto result = rewrite(sql, small(Dialect::Generic));
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(result->statements.size(), 1u);
  EXPECT_EQ(result->statements[0].text(), sql);
  EXPECT_LE(result->effort.tokens, 4 * 3'000'000u);
}

TEST(Rewrite, ReportsFollowTheListsInTheirOrder) {
  // The outer list is found not to be literal only at its end, after the inner one was judged;
  // its report still comes first.
  auto result = rewrite("SELECT 1 FROM t WHERE a IN (b, c IN (1, 2, 3), d) OR e IN (4, 5, 6)", small());
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(result->skipped.size(), 3u);
  EXPECT_EQ(result->skipped[0].reason,
            "the list holds items that are not plain literals (expressions, parameters or typed literals)");
  EXPECT_EQ(result->skipped[0].column, 25u);
  EXPECT_EQ(result->skipped[1].column, 34u);
  EXPECT_EQ(result->skipped[2].column, 56u);
  EXPECT_TRUE(result->applied.empty());
}

// INSERT INTO t (c) VALUES (1), (2), ... with a long column name: each chunk of one row
// repeats the head, so the output is many times the input.
std::string amplifying_insert(size_t column, size_t rows) {
  std::string sql = "INSERT INTO t (" + std::string(column, 'c') + ") VALUES (1)";
  for (size_t i = 1; i < rows; ++i) sql += ", (1)";
  return sql;
}

TEST(Rewrite, OutputStaysWithinTheLimit) {
  // Each chunk "INSERT INTO t (cc...c) VALUES (1)" is 27 bytes and the column's length, then
  // ";\n": with a 100-byte column, 129 bytes.
  struct Case {
    const char* name;
    std::string sql;
    Options options;
    uint64_t limit;
    bool fits;
  };
  Options split = small();
  split.insert_chunk_size = 1;
  Options fill = small();
  fill.insert_chunk_size = 1;
  fill.min_in_list_items = 1;
  const std::string lists = "SELECT 1 FROM t WHERE x IN (" + repeat("1, ", 999) + "1)";
  // Each of the 400 rows "INSERT INTO quillet_in_N (v) VALUES (1);\n" takes 41 bytes: a list's
  // table about 16,500 in all, the query with one list left about 1,300. The first list is
  // called off by the OR only after the second one, in the subquery, has been read.
  const std::string list400 = "(" + repeat("1, ", 399) + "1)";
  const std::string called_off =
      "SELECT 1 FROM t WHERE x IN " + list400 + " AND EXISTS (SELECT 1 FROM u WHERE y IN " + list400 + ") OR z";
  const Case cases[] = {
      {"split, exactly at the limit", amplifying_insert(100, 30), split, 30 * 129, true},
      {"split, a byte under", amplifying_insert(100, 30), split, 30 * 129 - 1, false},
      {"split of many rows, far over", amplifying_insert(2000, 5000), split, 100000, false},
      {"statements kept as they are", "SELECT 1;\nSELECT 2", split, 20, true},
      {"statements kept as they are, over", "SELECT 1;\nSELECT 2", split, 19, false},
      {"temporary table fills", lists, fill, 20000, false},
      {"a fill over the limit that an OR calls off", lists + " OR y = 1", fill, 20000, true},
      {"a fill beside one that an OR calls off later", called_off, fill, 25000, true},
      {"a fill beside one that an OR calls off later, over", called_off, fill, 17000, false},
      {"no limit", amplifying_insert(100, 30), split, std::numeric_limits<uint64_t>::max(), true},
  };
  for (const auto& c : cases) {
    Options options = c.options;
    options.max_output_bytes = c.limit;
    auto result = rewrite(c.sql, options);
    ASSERT_EQ(result.has_value(), c.fits) << c.name;
    if (c.fits) {
      EXPECT_LE(result->bytes_out, c.limit) << c.name;
      EXPECT_EQ(result->bytes_out, to_script(*result).size()) << c.name;
      continue;
    }
    EXPECT_TRUE(result.error().too_large) << c.name;
    EXPECT_EQ(describe(result.error()), "rewritten SQL would exceed " + std::to_string(c.limit) + " bytes")
        << c.name;
  }
}

}  // namespace
}  // namespace quillet::rewrite
