#include "rewrite/rewrite.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
      {"case switches",
       case_switches,
       {},
       {"case_to_temp_table: not implemented by this server", "nested_case_to_temp_table: not implemented by this server"}},
      {"rules list overrides switches", split_only, {"insert_values_split"}, {}},
      {"rules list with others",
       named_others,
       {"in_list_to_temp_table"},
       {"in_list_to_any_array: not implemented by this server", "bogus: unknown rule"}},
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
  auto result = rewrite("INSERT INTO t VALUES (1 IN (1, 2, 3)), (2), (3)", small(Dialect::ClickHouse));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(applied_rules(*result), std::vector<std::string>{"in_list_to_temp_table"});
  EXPECT_EQ(skipped(*result),
            std::vector<std::string>{"insert_values_split: the statement's IN lists were moved to temporary tables; "
                                     "its rows stay in one INSERT"});
  EXPECT_EQ(result->statements[result->statements.size() - 2].sql,
            "INSERT INTO t VALUES (1 GLOBAL IN (SELECT v FROM quillet_in_1)), (2), (3)");
}

TEST(Rewrite, UnreadableScriptIsAnError) {
  auto result = rewrite("SELECT 1;\n\n  SELECT $a$ never closed", small());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().line, 3u);
  EXPECT_EQ(result.error().column, 10u);
  EXPECT_EQ(describe(result.error()), "unterminated dollar-quoted string at line 3, column 10");
}

}  // namespace
}  // namespace quillet::rewrite
