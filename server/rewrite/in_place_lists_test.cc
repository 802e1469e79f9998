/*
 * Runs three list rules over one statement to show which of them gets each list.
 */
#include "rewrite/in_place_lists.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rewrite/rewrite.h"
#include "rewrite/test_script.h"

namespace quillet::rewrite {
namespace {

Options named(Dialect dialect, std::vector<std::string> rules) { return test_options(dialect, std::move(rules), 4); }

TEST(InPlaceRules, CompressionThenArraysThenTemporaryTables) {
  const char* sql =
      "SELECT 1 FROM t WHERE a IN (1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16) AND b IN (1, 5, 9, 13) AND c + 0 IN (1, 5, "
      "9, 13)";
  // The rules are named in reverse, yet compression still goes first. It takes 1 to 16 as a range;
  // 1, 5, 9, 13 has no run, which gives the first report, and becomes an array. Both refuse c + 0,
  // hence the last two reports, and the temporary table takes it.
  EXPECT_EQ(render_rewrite(sql, named(Dialect::Postgres, {"in_list_to_temp_table", "in_list_to_any_array",
                                                          "dense_integer_in_list_compression"})),
            "CREATE TEMPORARY TABLE quillet_in_1 (v BIGINT);\n"
            "INSERT INTO quillet_in_1 (v) VALUES (1), (5), (9), (13);\n"
            "ANALYZE quillet_in_1;\n"
            "SELECT 1 FROM t WHERE (a BETWEEN 1 AND 16 AND a = trunc(a)) AND (b = ANY('{1,5,9,13}'::bigint[])) AND "
            "c + 0 IN (SELECT v FROM quillet_in_1);\n"
            "DROP TABLE quillet_in_1;\n"
            "! no run of consecutive values is long enough to be shorter as a range"
            "! the left side is not a plain column, which the rewritten comparison must name on its own"
            "! the left side is not a plain column, which the rewritten comparison must name on its own");
}

}  // namespace
}  // namespace quillet::rewrite
