/*
 * Checks the exact error sentences of to_cli by handing it Matches built by hand, without running
 * the parser. One test walks a table of bad paths and missing fields, the other stores a value
 * under the right id with the wrong type.
 */
#include "cli/convert.h"

#include <gtest/gtest.h>

namespace quillet::cli {
namespace {

// The grammar never produces these; the conversion must still refuse them in words.
TEST(ToCli, ReportsDisagreementsWithTheGrammar) {
  struct Case {
    std::vector<std::string> path;
    std::vector<std::string> flags;  // set to false
    std::string message;
  };
  // A missing-argument case names the first required field that its flags leave unset: clickhouse
  // add with json set gets past json and stops at name, before upstream_base_url.
  const Case cases[] = {
      {{}, {}, "A subcommand is required but one was not provided."},
      {{"auth"}, {}, "A subcommand is required but one was not provided."},
      {{"clickhouse"}, {}, "A subcommand is required but one was not provided."},
      {{"frobnicate"}, {}, "The subcommand 'frobnicate' wasn't recognized"},
      {{"auth", "bootstrap"}, {}, "The subcommand 'bootstrap' wasn't recognized"},
      {{"clickhouse", "purge"}, {"json"}, "The subcommand 'purge' wasn't recognized"},
      {{"rewrite"}, {}, "The following required argument was not provided: format"},
      {{"auth", "show"}, {"json"}, "The following required argument was not provided: reveal"},
      {{"auth", "logout"}, {}, "The following required argument was not provided: json"},
      {{"clickhouse", "list"}, {}, "The following required argument was not provided: json"},
      {{"clickhouse", "add"}, {"json"}, "The following required argument was not provided: name"},
      {{"clickhouse", "get"}, {"json"}, "The following required argument was not provided: destination_id"},
  };
  for (const Case& c : cases) {
    Matches matches;
    matches.path = c.path;
    for (const std::string& flag : c.flags) matches.values[flag] = {std::any(false)};
    auto cli = to_cli(matches);
    // Has to be an ASSERT, since calling error() on a result that holds a value is undefined.
    ASSERT_FALSE(cli.has_value()) << c.message;
    EXPECT_EQ(cli.error(), c.message);
  }
}

TEST(ToCli, ValueOfTheWrongTypeCountsAsMissing) {
  Matches matches;
  matches.path = {"clickhouse", "get"};
  // Without json the conversion would stop there and never reach destination_id.
  matches.values["json"] = {std::any(false)};
  matches.values["destination_id"] = {std::any(uint64_t{7})};
  auto cli = to_cli(matches);
  ASSERT_FALSE(cli.has_value());
  EXPECT_EQ(cli.error(), "The following required argument was not provided: destination_id");
}

}  // namespace
}  // namespace quillet::cli
