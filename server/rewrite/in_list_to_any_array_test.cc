/*
 * Feeds SQL statements through the rewriter with one rule enabled and compares the resulting
 * script as exact text. Each case is a label, a dialect, the input and the expected output. Where
 * a list is refused, the statement comes back unchanged and the reason from any_array_list or the
 * dialect's profile follows on a line starting with an exclamation mark, so rewording a reason
 * breaks these cases.
 */
#include "rewrite/in_list_to_any_array.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rewrite/rewrite.h"
#include "rewrite/test_script.h"

namespace quillet::rewrite {
namespace {


void run_cases(const std::vector<std::string>& rules, const std::vector<ExpectedRewrite>& cases) {
  expect_rewrites(rules, 4, cases);
}

// The number cases pin sign and type: +3 loses its plus, - 4 closes up to -4, 007 keeps its zeros,
// and one decimal, exponent or over-long integer turns the whole array numeric. In the string case
// the string 'NULL' stays in double quotes, which keeps it apart from the bare NULL beside it.
TEST(InListToAnyArray, PostgresArraysOnly) {
  run_cases(
      {"in_list_to_any_array"},
      {
          {"integers as bigint", Dialect::Postgres, "SELECT 1 FROM t WHERE x IN (1, -2, +3, - 4, 007)",
           "SELECT 1 FROM t WHERE (x = ANY('{1,-2,3,-4,007}'::bigint[]));\n"},
          {"NOT IN with NULL keeps it", Dialect::Postgres, "SELECT 1 FROM t WHERE x NOT IN (1, NULL, 2, null)",
           "SELECT 1 FROM t WHERE (x <> ALL('{1,NULL,2,NULL}'::bigint[]));\n"},
          {"decimals and 64 bits as numeric", Dialect::Postgres,
           "SELECT 1 FROM t WHERE x IN (1.5, .5, 1e3, 99999999999999999999)",
           "SELECT 1 FROM t WHERE (x = ANY('{1.5,.5,1e3,99999999999999999999}'::numeric[]));\n"},
          {"strings take the column's type; quotes, backslashes, non-ASCII", Dialect::Postgres,
           "SELECT 1 FROM t WHERE s IN ('O''Brien', 'say \"hi\"', 'back\\slash', '日本', '', 'NULL', NULL)",
           "SELECT 1 FROM t WHERE (s = ANY('{\"O''Brien\",\"say \\\"hi\\\"\",\"back\\\\slash\",\"日本\",\"\","
           "\"NULL\",NULL}'));\n"},
          {"escape strings stay", Dialect::Postgres, "SELECT 1 FROM t WHERE s IN ('a', E'b\\'', 'c', 'd')",
           "SELECT 1 FROM t WHERE s IN ('a', E'b\\'', 'c', 'd');\n"
           "! the list holds escape, Unicode or dollar-quoted strings, which are kept as written"},
          {"mixed", Dialect::Postgres, "SELECT 1 FROM t WHERE s IN ('a', 1, 'c', 'd')",
           "SELECT 1 FROM t WHERE s IN ('a', 1, 'c', 'd');\n"
           "! the list mixes strings and numbers, which no single array type compares like"},
          {"sqlite", Dialect::Sqlite, "SELECT 1 FROM t WHERE x IN (1, 2, 3, 4)",
           "SELECT 1 FROM t WHERE x IN (1, 2, 3, 4);\n! SQLite has no arrays"},
          {"no dialect", Dialect::Generic, "SELECT 1 FROM t WHERE x IN (1, 2, 3, 4)",
           "SELECT 1 FROM t WHERE x IN (1, 2, 3, 4);\n"
           "! without a dialect the SQL must also run on SQLite, which has no arrays"},
      });
}

}  // namespace
}  // namespace quillet::rewrite
