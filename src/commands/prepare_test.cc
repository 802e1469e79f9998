/*
 * Checks the preparation step without running a command: how rewrite flags become switches, how
 * named rules are carried over, and when a ClickHouse update is refused.
 */
#include "commands/prepare.h"

#include <gtest/gtest.h>

namespace quillet {
namespace {

TEST(PrepareRewrite, FlagsBecomeRequestSwitches) {
  struct Case {
    const char* name;
    RewriteCliArgs args;
    bool in_list, insert_split, case_rewrite, nested_case;
  };
  // Left untouched, so the first case pins down the defaults: both the IN-list rewrite and the
  // insert split on, both case rewrites off.
  RewriteCliArgs defaults;
  RewriteCliArgs both_disabled;
  both_disabled.disable_in_list_rewrite = true;
  both_disabled.disable_insert_split = true;
  RewriteCliArgs disable_case;
  disable_case.disable_case_rewrite = true;
  disable_case.disable_nested_case_rewrite = true;
  // Sets enable and disable together for the case rewrite but only enable for the nested one; both
  // must come out on.
  RewriteCliArgs enable_and_disable;
  enable_and_disable.enable_case_rewrite = true;
  enable_and_disable.disable_case_rewrite = true;
  enable_and_disable.enable_nested_case_rewrite = true;
  const Case cases[] = {
      {"defaults", defaults, true, true, false, false},
      {"disabled", both_disabled, false, false, false, false},
      {"disable flags alone change nothing", disable_case, true, true, false, false},
      {"enable wins over disable", enable_and_disable, true, true, true, true},
  };
  for (const auto& c : cases) {
    const auto settings = prepare_rewrite(c.args);
    EXPECT_EQ(settings.enable_in_list_to_temp_table, c.in_list) << c.name;
    EXPECT_EQ(settings.enable_insert_values_split, c.insert_split) << c.name;
    EXPECT_EQ(settings.enable_case_to_temp_table, c.case_rewrite) << c.name;
    EXPECT_EQ(settings.enable_nested_case_to_temp_table, c.nested_case) << c.name;
  }
}

TEST(PrepareRewrite, RulesAbsentWhenNoneNamedAndKeptInOrderOtherwise) {
  RewriteCliArgs args;
  EXPECT_FALSE(prepare_rewrite(args).rules.has_value());
  // The repeated rule shows that duplicates are kept as well as the order, so neither sorting nor
  // removing repeats would pass.
  args.rules = {Rule::CaseToTempTable, Rule::InListToAnyArray, Rule::CaseToTempTable};
  EXPECT_EQ(prepare_rewrite(args).rules, args.rules);
}

TEST(ClickHouseUpdateCheck, NeedsOneChange) {
  ClickHouseUpdateCliArgs args;
  // The id says which destination to update and is not itself a change, so it alone must not
  // satisfy the check.
  args.destination_id = "abc";
  const auto refused = check_clickhouse_update(args);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(),
            "clickhouse update requires at least one of --name, --upstream, or --min-in-list-items");
  // Zero is a real value here: the check looks at whether the option is present, and testing the
  // number instead would refuse it.
  args.min_in_list_items = 0;
  EXPECT_TRUE(check_clickhouse_update(args).has_value());
}

}  // namespace
}  // namespace quillet
