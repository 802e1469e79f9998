/*
 * Pins down the exact text of the rewrite request and the names used in it. Bodies are compared as
 * whole strings, so a change in member order, spacing or escaping fails as surely as a wrong
 * value.
 */
#include "commands/rewrite.h"

#include <gtest/gtest.h>

namespace quillet {
namespace {

// Starts from the defaults and applies one change, so a case shows only what differs. A plain
// function pointer is enough because the lambdas capture nothing.
RewriteSettings settings_with(void (*change)(RewriteSettings&)) {
  RewriteSettings settings;
  change(settings);
  return settings;
}

TEST(RewriteRequestBody, MembersInOrderAbsentOnesLeftOut) {
  struct Case {
    const char* name;
    std::string sql;
    RewriteSettings settings;
    std::string body;
  };
  // Starts at the first member that is present in each body, so cases can put sql and dialect
  // before it and rules after it.
  const std::string defaults_tail =
      R"("min_in_list_items":1000,"insert_chunk_size":1000,"enable_in_list_to_temp_table":true,)"
      R"("max_insert_sql_bytes":0,"enable_insert_values_split":true,"enable_case_to_temp_table":false,)"
      R"("enable_nested_case_to_temp_table":false)";
  const Case cases[] = {
      {"defaults", "SELECT 1", {}, R"({"sql":"SELECT 1",)" + defaults_tail + "}"},
      {"untrimmed and escaped", "  SELECT '\"\\'\n", {},
       R"({"sql":"  SELECT '\"\\'\n",)" + defaults_tail + "}"},
      {"dialect second", "", settings_with([](RewriteSettings& s) { s.given.dialect = Dialect::ClickHouse; }),
       R"({"sql":"","dialect":"click_house",)" + defaults_tail + "}"},
      {"rules last, duplicates kept", "x",
       settings_with([](RewriteSettings& s) { s.rules = {{Rule::CaseToTempTable, Rule::CaseToTempTable}}; }),
       R"({"sql":"x",)" + defaults_tail + R"(,"rules":["case_to_temp_table","case_to_temp_table"]})"},
      {"numbers and switches", "x", settings_with([](RewriteSettings& s) {
         s.given.min_in_list_items = 5;
         s.given.insert_chunk_size = 500;
         // The largest uint64_t, 2^64 - 1. It would come out wrong if the number passed through a
         // signed 64-bit integer or a double on its way to the body.
         s.given.max_insert_sql_bytes = 18446744073709551615u;
         s.enable_in_list_to_temp_table = false;
         s.enable_insert_values_split = false;
         s.enable_case_to_temp_table = true;
         s.enable_nested_case_to_temp_table = true;
       }),
       R"({"sql":"x","min_in_list_items":5,"insert_chunk_size":500,"enable_in_list_to_temp_table":false,)"
       R"("max_insert_sql_bytes":18446744073709551615,"enable_insert_values_split":false,)"
       R"("enable_case_to_temp_table":true,"enable_nested_case_to_temp_table":true})"},
  };
  for (const auto& c : cases) EXPECT_EQ(rewrite_request_body(c.sql, c.settings), c.body) << c.name;
}

// CaseToTempTable is not repeated here, since the body test above already expects its name in the
// rules array.
TEST(RewriteRequestBody, EveryRuleHasItsWireName) {
  EXPECT_EQ(rule_name(Rule::DenseIntegerInListCompression), "dense_integer_in_list_compression");
  EXPECT_EQ(rule_name(Rule::InListToAnyArray), "in_list_to_any_array");
  EXPECT_EQ(rule_name(Rule::InListToTempTable), "in_list_to_temp_table");
  EXPECT_EQ(rule_name(Rule::InsertValuesSplit), "insert_values_split");
  EXPECT_EQ(rule_name(Rule::NestedCaseToTempTable), "nested_case_to_temp_table");
  EXPECT_EQ(wire_name(Dialect::Postgres), "postgres");
  EXPECT_EQ(query_value(OutputFormat::SqlScript), "sql_script");
}

}  // namespace
}  // namespace quillet
