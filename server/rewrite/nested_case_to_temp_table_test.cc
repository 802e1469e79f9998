/*
 * Feeds SELECTs with nested CASEs to the rewriter and compares the entire output with the expected
 * text. Each entry holds a description, the dialect, the input and that text, which run_cases
 * passes on to expect_rewrites together with the rules to apply. Besides the script, the text
 * holds lines starting with "!" for a reason something was left as it was, and with "+" for a note
 * on an applied rewrite. The dialect shows in it: PostgreSQL gets an ANALYZE after each fill,
 * Generic an extra IN on each key.
 */
#include "rewrite/case_lookup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rewrite/rewrite.h"
#include "rewrite/test_script.h"

namespace quillet::rewrite {
namespace {

void run_cases(const std::vector<std::string>& rules, const std::vector<ExpectedRewrite>& cases) {
  expect_rewrites(rules, 3, cases);
}

// In the first case the third outer arm repeats key 1, so its result for b = 3 reaches no row. In
// the second, a = 1 with b = 5 finds no pair and takes 19 from the second table, a = 2 takes 30
// whatever b is, and a = 7 falls through to 0. The third expects the input back, since one key
// column cannot stand for both b and c. In the fourth, b = 1 has a NULL default because the CASE
// on c has no ELSE, while b = 2 is a literal arm.
TEST(NestedCaseToTempTable, OneLookupWithTwoKeys) {
  run_cases(
      {"nested_case_to_temp_table"},
      {
          {"no ELSE anywhere: one table; the first outer arm of a key wins whole", Dialect::Postgres,
           "SELECT CASE a WHEN 1 THEN CASE b WHEN 1 THEN 'x' WHEN 2 THEN 'y' END WHEN 2 THEN CASE b WHEN 1 THEN 'z' "
           "END WHEN 1 THEN CASE b WHEN 3 THEN 'lost' END END FROM t",
           "CREATE TEMPORARY TABLE quillet_case_1 (quillet_k BIGINT, quillet_k2 BIGINT, quillet_v TEXT, PRIMARY KEY "
           "(quillet_k, quillet_k2));\n"
           "INSERT INTO quillet_case_1 (quillet_k, quillet_k2, quillet_v) VALUES (1, 1, 'x'), (1, 2, 'y'), (2, 1, "
           "'z');\n"
           "ANALYZE quillet_case_1;\n"
           "SELECT (SELECT quillet_v FROM quillet_case_1 WHERE quillet_k = a AND quillet_k2 = b) FROM t;\n"
           "DROP TABLE quillet_case_1;\n"},
          {"inner and outer ELSEs and a literal arm go to a second table", Dialect::Generic,
           "SELECT CASE a WHEN 1 THEN CASE WHEN b = 1 THEN 10 WHEN b = 2 THEN 20 ELSE 19 END WHEN 2 THEN 30 ELSE 0 END "
           "FROM t",
           "CREATE TEMPORARY TABLE quillet_case_1 (quillet_k BIGINT, quillet_k2 BIGINT, quillet_v INTEGER, PRIMARY KEY "
           "(quillet_k, quillet_k2));\n"
           "INSERT INTO quillet_case_1 (quillet_k, quillet_k2, quillet_v) VALUES (1, 1, 10), (1, 2, 20);\n"
           "CREATE TEMPORARY TABLE quillet_case_2 (quillet_k BIGINT PRIMARY KEY, quillet_v INTEGER);\n"
           "INSERT INTO quillet_case_2 (quillet_k, quillet_v) VALUES (1, 19), (2, 30);\n"
           "SELECT COALESCE((SELECT quillet_v FROM quillet_case_1 WHERE quillet_k = a AND a IN (quillet_k) AND "
           "quillet_k2 = b AND b IN (quillet_k2)), COALESCE((SELECT quillet_v FROM quillet_case_2 WHERE quillet_k = a "
           "AND a IN (quillet_k)), 0)) FROM t;\n"
           "DROP TABLE quillet_case_1;\n"
           "DROP TABLE quillet_case_2;\n"
           "+ the results for a first key without a second are in quillet_case_2"},
          {"inner CASEs on different columns", Dialect::Postgres,
           "SELECT CASE a WHEN 1 THEN CASE b WHEN 1 THEN 1 WHEN 2 THEN 2 END WHEN 2 THEN CASE c WHEN 1 THEN 3 END END "
           "FROM t",
           "SELECT CASE a WHEN 1 THEN CASE b WHEN 1 THEN 1 WHEN 2 THEN 2 END WHEN 2 THEN CASE c WHEN 1 THEN 3 END END "
           "FROM t;\n"
           "! the inner CASEs do not all test the same column"},
          {"three levels: the inner two are one lookup, the outer CASE is reported", Dialect::Postgres,
           "SELECT CASE a WHEN 1 THEN CASE b WHEN 1 THEN CASE c WHEN 1 THEN 1 END WHEN 2 THEN 2 END WHEN 2 THEN 3 END "
           "FROM t",
           "CREATE TEMPORARY TABLE quillet_case_1 (quillet_k BIGINT, quillet_k2 BIGINT, quillet_v INTEGER, PRIMARY KEY "
           "(quillet_k, quillet_k2));\n"
           "INSERT INTO quillet_case_1 (quillet_k, quillet_k2, quillet_v) VALUES (1, 1, 1);\n"
           "ANALYZE quillet_case_1;\n"
           "CREATE TEMPORARY TABLE quillet_case_2 (quillet_k BIGINT PRIMARY KEY, quillet_v INTEGER);\n"
           "INSERT INTO quillet_case_2 (quillet_k, quillet_v) VALUES (1, NULL), (2, 2);\n"
           "ANALYZE quillet_case_2;\n"
           "SELECT CASE a WHEN 1 THEN COALESCE((SELECT quillet_v FROM quillet_case_1 WHERE quillet_k = b AND quillet_k2 "
           "= c), (SELECT quillet_v FROM quillet_case_2 WHERE quillet_k = b)) WHEN 2 THEN 3 END FROM t;\n"
           "DROP TABLE quillet_case_1;\n"
           "DROP TABLE quillet_case_2;\n"
           "! CASEs are nested more than two levels deep"
           "+ the results for a first key without a second are in quillet_case_2"},
      });
}

}  // namespace
}  // namespace quillet::rewrite
