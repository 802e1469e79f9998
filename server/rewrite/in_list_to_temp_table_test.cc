/*
 * Feeds SQL text through the whole rewriter and checks what becomes of its IN lists: moved into a
 * temporary table, or left in place with or without a reported reason. The broad cases compare the
 * rendered script as one string, in which every statement ends in a semicolon and newline and each
 * refusal follows after "! ". The narrower ones call rewrite and look into its result, where
 * applied and skipped hold one entry per list moved or refused, and statements holds the output in
 * running order. Nearly all of them start from small_lists, whose low limits let very short lists
 * reach every branch.
 */
#include "rewrite/in_list_to_temp_table.h"

#include <gtest/gtest.h>

#include <string>

#include "rewrite/rewrite.h"
#include "rewrite/test_script.h"

namespace quillet::rewrite {
namespace {

// Limits low enough that three items qualify and still need two INSERTs, two rows and then one, so
// an ordinary case exercises both the threshold and the chunking.
Options small_lists(Dialect dialect) {
  Options options;
  options.dialect = dialect;
  options.min_in_list_items = 3;
  options.insert_chunk_size = 2;
  options.insert_values_split = false;
  // Zero lifts the extra PostgreSQL minimum; otherwise the three-item lists used here could be
  // refused for their size before the condition under test is reached.
  options.postgres_temp_table_min_items = 0;  // its own case below
  return options;
}

std::string run(std::string_view sql, const Options& options) { return render_rewrite(sql, options); }

// Compares whole scripts, so the order counts as much as the text: a table is created, filled and,
// on PostgreSQL, analysed before the statement that reads it, and dropped after. With two lists in
// a statement, both tables are ready before it and both drops follow it.
TEST(InListToTempTable, RewritesPerDialect) {
  struct Case {
    const char* name;
    Dialect dialect;
    const char* sql;
    // The complete output. A statement ending in a line comment gets a newline before its
    // semicolon, as in "-- end\n;", because the comment would otherwise swallow the separator.
    const char* expected;
  };
  // The column type follows from all the items together. One 99999999999999999999 turns a BIGINT
  // column into NUMERIC, and 1.25, -3.5, 10 give NUMERIC(4, 2): two digits before the point from
  // 10 plus two after it from 1.25. ClickHouse copies the type with a SELECT that LIMIT 0 keeps
  // empty. For integers it adds a column o with the value as written, so that v = o drops a number
  // the column's type changed, such as -2 stored in an unsigned column. NULLs skipped there do not
  // count as rows: four items with two NULLs fill one INSERT.
  const Case cases[] = {
      {"postgres integers, chunked and analysed", Dialect::Postgres, "SELECT * FROM t WHERE id IN (1, 2, 3)",
       "CREATE TEMPORARY TABLE quillet_in_1 (v BIGINT);\n"
       "INSERT INTO quillet_in_1 (v) VALUES (1), (2);\n"
       "INSERT INTO quillet_in_1 (v) VALUES (3);\n"
       "ANALYZE quillet_in_1;\n"
       "SELECT * FROM t WHERE id IN (SELECT v FROM quillet_in_1);\n"
       "DROP TABLE quillet_in_1;\n"},
      {"nulls, duplicates and signs kept", Dialect::Postgres, "DELETE FROM t WHERE id in (-1, NULL, +1, -1)",
       "CREATE TEMPORARY TABLE quillet_in_1 (v BIGINT);\n"
       "INSERT INTO quillet_in_1 (v) VALUES (-1), (NULL);\n"
       "INSERT INTO quillet_in_1 (v) VALUES (+1), (-1);\n"
       "ANALYZE quillet_in_1;\n"
       "DELETE FROM t WHERE id in (SELECT v FROM quillet_in_1);\n"
       "DROP TABLE quillet_in_1;\n"},
      {"postgres beyond 64 bits", Dialect::Postgres, "SELECT 1 WHERE x IN (1, 99999999999999999999, 3)",
       "CREATE TEMPORARY TABLE quillet_in_1 (v NUMERIC);\n"
       "INSERT INTO quillet_in_1 (v) VALUES (1), (99999999999999999999);\n"
       "INSERT INTO quillet_in_1 (v) VALUES (3);\n"
       "ANALYZE quillet_in_1;\n"
       "SELECT 1 WHERE x IN (SELECT v FROM quillet_in_1);\n"
       "DROP TABLE quillet_in_1;\n"},
      {"clickhouse NOT IN goes GLOBAL, strings take the column's type, NULLs are passed over", Dialect::ClickHouse,
       "SELECT * FROM t WHERE s NOT IN ('a', NULL, 'b\\'c', null)",
       "CREATE TEMPORARY TABLE quillet_in_1 ENGINE = Memory AS SELECT s AS v FROM t LIMIT 0;\n"
       "INSERT INTO quillet_in_1 (v) VALUES ('a'), ('b\\'c');\n"
       "SELECT * FROM t WHERE s GLOBAL NOT IN (SELECT v FROM quillet_in_1);\n"
       "DROP TABLE quillet_in_1;\n"},
      {"clickhouse keeps an existing GLOBAL; integers are checked against what the column's type made of them",
       Dialect::ClickHouse, "SELECT 1 FROM db.t AS a WHERE a.x GLOBAL IN (1, -2, +3)",
       "CREATE TEMPORARY TABLE quillet_in_1 ENGINE = Memory AS SELECT a.x AS v, toInt64(0) AS o FROM db.t AS a "
       "LIMIT 0;\n"
       "INSERT INTO quillet_in_1 (v, o) VALUES (1, 1), (-2, -2);\n"
       "INSERT INTO quillet_in_1 (v, o) VALUES (+3, +3);\n"
       "SELECT 1 FROM db.t AS a WHERE a.x GLOBAL IN (SELECT v FROM quillet_in_1 WHERE v = o);\n"
       "DROP TABLE quillet_in_1;\n"},
      {"clickhouse unsigned 64-bit", Dialect::ClickHouse, "SELECT 1 FROM t WHERE x IN (1, 18446744073709551615, 2)",
       "CREATE TEMPORARY TABLE quillet_in_1 ENGINE = Memory AS SELECT x AS v, toUInt64(0) AS o FROM t LIMIT 0;\n"
       "INSERT INTO quillet_in_1 (v, o) VALUES (1, 1), (18446744073709551615, 18446744073709551615);\n"
       "INSERT INTO quillet_in_1 (v, o) VALUES (2, 2);\n"
       "SELECT 1 FROM t WHERE x GLOBAL IN (SELECT v FROM quillet_in_1 WHERE v = o);\n"
       "DROP TABLE quillet_in_1;\n"},
      {"standard SQL spells out the decimal's precision", Dialect::Generic,
       "SELECT 1 FROM t WHERE x IN (1.25, -3.5, 10)",
       "CREATE TEMPORARY TABLE quillet_in_1 (v NUMERIC(4, 2));\n"
       "INSERT INTO quillet_in_1 (v) VALUES (1.25), (-3.5);\n"
       "INSERT INTO quillet_in_1 (v) VALUES (10);\n"
       "SELECT 1 FROM t WHERE x IN (SELECT +v FROM quillet_in_1);\n"
       "DROP TABLE quillet_in_1;\n"},
      {"a list inside a subquery; names the input uses are passed over", Dialect::Generic,
       "-- q\nUPDATE quillet_in_1 SET a = 1 WHERE b IN (SELECT c FROM d WHERE e IN (7, 8, 9))",
       "CREATE TEMPORARY TABLE quillet_in_2 (v BIGINT);\n"
       "INSERT INTO quillet_in_2 (v) VALUES (7), (8);\n"
       "INSERT INTO quillet_in_2 (v) VALUES (9);\n"
       "-- q\nUPDATE quillet_in_1 SET a = 1 WHERE b IN (SELECT c FROM d WHERE e IN (SELECT +v FROM quillet_in_2));\n"
       "DROP TABLE quillet_in_2;\n"},
      {"two lists in one statement", Dialect::Generic, "SELECT 1 WHERE a IN (1,2,3) AND b IN (4,5,6) -- end",
       "CREATE TEMPORARY TABLE quillet_in_1 (v BIGINT);\n"
       "INSERT INTO quillet_in_1 (v) VALUES (1), (2);\n"
       "INSERT INTO quillet_in_1 (v) VALUES (3);\n"
       "CREATE TEMPORARY TABLE quillet_in_2 (v BIGINT);\n"
       "INSERT INTO quillet_in_2 (v) VALUES (4), (5);\n"
       "INSERT INTO quillet_in_2 (v) VALUES (6);\n"
       "SELECT 1 WHERE a IN (SELECT +v FROM quillet_in_1) AND b IN (SELECT +v FROM quillet_in_2) -- end\n;\n"
       "DROP TABLE quillet_in_1;\n"
       "DROP TABLE quillet_in_2;\n"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run shows all failing cases, each by
  // its name.
  for (const auto& c : cases) EXPECT_EQ(run(c.sql, small_lists(c.dialect)), c.expected) << c.name;
}

// A refusal must leave the statement exactly as it was written. What is too short or no literal
// list at all passes silently; a list long enough to move but unfit for it is reported.
TEST(InListToTempTable, LeavesListsAloneAndSaysWhy) {
  struct Case {
    const char* name;
    Dialect dialect;
    const char* sql;
    const char* reason;  // empty: left alone without a report
  };
  // Some refusals depend on the combination of items. On ClickHouse -1 needs a signed type and
  // 18446744073709551615 an unsigned one, so together they fit no 64-bit integer, though each fits
  // alone. Likewise 1, 2e1, 3 is refused without a dialect because 2e1 is approximate and the
  // others exact. A word after a dot, as in t.in, is a name and opens no list.
  const Case cases[] = {
      {"under the threshold", Dialect::Postgres, "SELECT 1 WHERE a IN (1, 2)", ""},
      {"a subquery", Dialect::Postgres, "SELECT 1 WHERE a IN (SELECT b FROM c)", ""},
      {"a column named in", Dialect::Postgres, "SELECT t.in (1, 2, 3) FROM t", ""},
      {"in a string", Dialect::Postgres, "SELECT 'a IN (1, 2, 3)'", ""},
      {"sqlite", Dialect::Sqlite, "SELECT 1 WHERE a IN (1, 2, 3)",
       "on SQLite a temporary table is never faster than the literal list"},
      {"postgres NOT IN", Dialect::Postgres, "SELECT 1 WHERE a NOT IN (1, 2, 3)",
       "PostgreSQL hashes NOT IN over a subquery only while it fits work_mem and otherwise runs it far slower "
       "than the literal list"},
      {"standard NOT IN", Dialect::Generic, "SELECT 1 WHERE a NOT IN (1, 2, 3)",
       "without a dialect NOT IN is kept: over a subquery some engines (PostgreSQL beyond work_mem) stop hashing "
       "it and run far slower than the literal list"},
      {"an expression", Dialect::Postgres, "SELECT 1 WHERE a IN (1, 2 + 1, 3)",
       "the list holds items that are not plain literals (expressions, parameters or typed literals)"},
      {"a parameter", Dialect::Generic, "SELECT 1 WHERE a IN (1, ?, 3)",
       "the list holds items that are not plain literals (expressions, parameters or typed literals)"},
      {"a typed literal", Dialect::Postgres, "SELECT 1 WHERE a IN (DATE '2024-01-01', '2024-01-02', '2024-01-03')",
       "the list holds items that are not plain literals (expressions, parameters or typed literals)"},
      {"a bit string", Dialect::Postgres, "SELECT 1 WHERE a IN (B'1', B'0', B'11')",
       "the list holds items that are not plain literals (expressions, parameters or typed literals)"},
      {"a hex number", Dialect::ClickHouse, "SELECT 1 WHERE a IN (0x1, 2, 3)",
       "the list holds items that are not plain literals (expressions, parameters or typed literals)"},
      {"mixed kinds", Dialect::Postgres, "SELECT 1 WHERE a IN (1, '2', 3)",
       "the list mixes strings and numbers, which no single column type compares like"},
      {"only NULLs", Dialect::Postgres, "SELECT 1 WHERE a IN (NULL, NULL, NULL)", "the list holds only NULLs"},
      {"clickhouse beyond 64 bits", Dialect::ClickHouse, "SELECT 1 FROM t WHERE a IN (-1, 18446744073709551615, 2)",
       "the list holds integers beyond 64 bits"},
      {"clickhouse decimals", Dialect::ClickHouse, "SELECT 1 FROM t WHERE x GLOBAL IN (1.5, 2, 3e2)",
       "on ClickHouse a number with a point or an exponent matches only where it converts exactly to the column's "
       "type, which filling a temporary table does not check"},
      {"standard SQL mixing exact and approximate", Dialect::Generic, "SELECT 1 WHERE a IN (1, 2e1, 3)",
       "the list mixes exact and approximate numbers"},
      {"quoted literals on postgres", Dialect::Postgres, "SELECT 1 FROM t WHERE s IN ('a', E'b\\'', $$c$$)",
       "quoted literals take the type of the expression they are compared with (a number, a date, char(n)), "
       "which the temporary table's column cannot know"},
      {"quoted literals without a dialect", Dialect::Generic, "SELECT 1 FROM t WHERE k IN ('1', '01', '2')",
       "quoted literals take the type of the expression they are compared with (a number, a date, char(n)), "
       "which the temporary table's column cannot know"},
      {"a view would outlive the table", Dialect::Postgres, "CREATE VIEW v AS SELECT * FROM t WHERE a IN (1, 2, 3)",
       "only SELECT, INSERT, UPDATE and DELETE statements are rewritten: elsewhere the temporary table would be "
       "gone or not allowed when the list is evaluated"},
  };
  // Builds the expected output from the input itself, which proves that not a byte of the
  // statement changed.
  for (const auto& c : cases) {
    std::string expected = c.sql;
    expected += ";\n";
    // Looks at the first character, so a silent case must give an empty string and not a null
    // pointer.
    if (*c.reason) {
      // The report comes after the semicolon and newline and has no newline of its own.
      expected += "! ";
      expected += c.reason;
    }
    EXPECT_EQ(run(c.sql, small_lists(c.dialect)), expected) << c.name;
  }
}

// The general threshold of 3 and the PostgreSQL minimum of 4 apply together. Three items pass the
// first and fail the second, which gives a report and not silence; a fourth item is enough, so the
// minimum is inclusive.
TEST(InListToTempTable, OnPostgresOnlyFromTheFloor) {
  Options options = small_lists(Dialect::Postgres);
  options.postgres_temp_table_min_items = 4;
  EXPECT_EQ(run("SELECT 1 FROM t WHERE x IN (1, 2, 3)", options),
            "SELECT 1 FROM t WHERE x IN (1, 2, 3);\n! on PostgreSQL a temporary table pays only from 4 items: "
            "parallel workers never read temporary tables, and below that the literal list's parallel scan is "
            "faster");
  auto result = rewrite("SELECT 1 FROM t WHERE x IN (1, 2, 3, 4)", options);
  // Stops the test here on failure, since the next line dereferences the result.
  ASSERT_TRUE(result);
  EXPECT_EQ(result->applied.size(), 1u);
}

// PostgreSQL can turn an IN subquery into a join when it is one of the ANDed conditions of a
// WHERE, but not when it sits under OR or NOT or inside an expression. The cases walk along that
// border.
TEST(InListToTempTable, OnPostgresOnlyPlainWhereConjuncts) {
  struct Case {
    const char* sql;
    // Lists moved and lists refused; the two add up to the number of literal lists in the
    // statement.
    size_t applied;
    size_t skipped;
  };
  // Extra parentheses do not matter, but an OR or NOT around them does, even several levels up. A
  // NOT that belongs to a neighbouring condition, as in "NOT a AND x IN" or "IS NOT NULL AND", is
  // harmless. Each query's WHERE is judged by itself: the list inside EXISTS is moved although the
  // EXISTS stands under OR. HAVING, SET, the select list and the WHERE of ON CONFLICT do not
  // count, so two statements here have one list moved and one kept.
  const Case cases[] = {
      {"SELECT 1 FROM t WHERE a = 1 AND x IN (1, 2, 3)", 1, 0},
      {"SELECT 1 FROM t WHERE x IN (1, 2, 3) OR a = 1", 0, 1},
      {"SELECT 1 FROM t WHERE (x IN (1, 2, 3) AND b) OR c", 0, 1},
      {"SELECT 1 FROM t WHERE (a OR b) AND ((x IN (1, 2, 3)))", 1, 0},
      {"SELECT 1 FROM t WHERE NOT x IN (1, 2, 3)", 0, 1},
      {"SELECT 1 FROM t WHERE a AND NOT (b AND x IN (1, 2, 3))", 0, 1},
      {"SELECT 1 FROM t WHERE a IS NOT NULL AND x IN (1, 2, 3)", 1, 0},
      {"SELECT 1 FROM t WHERE NOT a AND x IN (1, 2, 3)", 1, 0},
      {"SELECT x IN (1, 2, 3) FROM t", 0, 1},
      {"SELECT 1 FROM t WHERE CASE WHEN x IN (1, 2, 3) THEN true END", 0, 1},
      {"SELECT 1 FROM t WHERE coalesce(x IN (1, 2, 3), false)", 0, 1},
      {"SELECT 1 FROM t WHERE x IN (1, 2, 3) GROUP BY a HAVING a IN (4, 5, 6)", 1, 1},
      {"SELECT 1 FROM t WHERE EXISTS (SELECT 1 FROM u WHERE y IN (1, 2, 3)) OR a", 1, 0},
      {"UPDATE t SET a = 1 WHERE x IN (1, 2, 3)", 1, 0},
      {"UPDATE t SET a = x IN (1, 2, 3)", 0, 1},
      {"INSERT INTO t SELECT * FROM u WHERE x IN (1, 2, 3) ON CONFLICT (a) WHERE a IN (4, 5, 6) DO NOTHING", 1, 1},
  };
  for (const auto& c : cases) {
    auto result = rewrite(c.sql, small_lists(Dialect::Postgres));
    ASSERT_TRUE(result.has_value()) << c.sql;
    EXPECT_EQ(result->applied.size(), c.applied) << c.sql;
    EXPECT_EQ(result->skipped.size(), c.skipped) << c.sql;
  }
  // ClickHouse hashes the subquery wherever it stands.
  auto anywhere = rewrite("SELECT x IN (1, 2, 3) OR y FROM t", small_lists(Dialect::ClickHouse));
  // The list stands under OR in the select list, two places that PostgreSQL refuses above.
  ASSERT_TRUE(anywhere.has_value());
  EXPECT_EQ(anywhere->applied.size(), 1u);
}

// On ClickHouse the temporary table copies the type of the list's left side from the table the
// statement reads; where either is not plain, the list stays as written.
TEST(InListToTempTable, OnClickHouseTheTypeComesFromTheColumn) {
  // Expected when more than a bare column belongs to the left side. A name right before IN is not
  // enough: in "y = x IN" and "-x IN" an operator precedes it, and e in the arrayExists case is a
  // lambda's parameter. A leading NOT is allowed, as the second case shows.
  constexpr const char* kNotAColumn =
      "on ClickHouse the temporary table takes the type of the column the list is compared with, and the left "
      "side is not a plain column";
  // Expected without a FROM, with a join or a comma, and with a table function or a subquery as
  // the source. The whole statement counts, not just the query around the list: in the last case a
  // subquery elsewhere reads u, and that alone is enough to refuse.
  constexpr const char* kNotOneTable =
      "on ClickHouse the temporary table takes its column's type from the table the statement reads, and the "
      "statement does not read exactly one table";
  struct Case {
    const char* sql;
    const char* created;  // the temporary table's CREATE, or ""
    const char* reason;   // the report when the list stays, or ""
  };
  // The CREATE repeats the column and the table as written, backquotes and database name included.
  // The alias comes along because a.x would mean nothing without it, while FINAL is left out, as
  // no rows are read.
  const Case cases[] = {
      {"SELECT x IN ('a', 'b', 'c') FROM t",
       "CREATE TEMPORARY TABLE quillet_in_1 ENGINE = Memory AS SELECT x AS v FROM t LIMIT 0", ""},
      {"SELECT * FROM t WHERE NOT `x` IN ('a', 'b', 'c')",
       "CREATE TEMPORARY TABLE quillet_in_1 ENGINE = Memory AS SELECT `x` AS v FROM t LIMIT 0", ""},
      {"SELECT * FROM db.t a FINAL PREWHERE a.x IN ('a', 'b', 'c')",
       "CREATE TEMPORARY TABLE quillet_in_1 ENGINE = Memory AS SELECT a.x AS v FROM db.t a LIMIT 0", ""},
      {"SELECT * FROM t FINAL WHERE x IN ('a', 'b', 'c')",
       "CREATE TEMPORARY TABLE quillet_in_1 ENGINE = Memory AS SELECT x AS v FROM t LIMIT 0", ""},
      {"INSERT INTO u SELECT * FROM t WHERE (y = 1 OR x IN ('a', 'b', 'c'))",
       "CREATE TEMPORARY TABLE quillet_in_1 ENGINE = Memory AS SELECT x AS v FROM t LIMIT 0", ""},
      {"SELECT * FROM t WHERE x + 1 IN (1, 2, 3)", "", kNotAColumn},
      {"SELECT * FROM t WHERE y = x IN (1, 2, 3)", "", kNotAColumn},
      {"SELECT * FROM t WHERE -x IN (1, 2, 3)", "", kNotAColumn},
      {"SELECT * FROM t WHERE lower(x) IN ('a', 'b', 'c')", "", kNotAColumn},
      {"SELECT * FROM t WHERE arrayExists(e -> e IN (1, 2, 3), a)", "", kNotAColumn},
      {"SELECT x AS y IN (1, 2, 3) FROM t", "", kNotAColumn},
      {"SELECT 1 WHERE x IN (1, 2, 3)", "", kNotOneTable},
      {"SELECT * FROM t JOIN u USING (k) WHERE x IN (1, 2, 3)", "", kNotOneTable},
      {"SELECT * FROM t, u WHERE x IN (1, 2, 3)", "", kNotOneTable},
      {"SELECT * FROM t a, u WHERE x IN (1, 2, 3)", "", kNotOneTable},
      {"SELECT * FROM numbers(10) WHERE number IN (1, 2, 3)", "", kNotOneTable},
      {"SELECT * FROM (SELECT x FROM t) WHERE x IN (1, 2, 3)", "", kNotOneTable},
      {"SELECT * FROM t WHERE x IN (1, 2, 3) AND y IN (SELECT y FROM u)", "", kNotOneTable},
  };
  for (const auto& c : cases) {
    auto result = rewrite(c.sql, small_lists(Dialect::ClickHouse));
    ASSERT_TRUE(result.has_value()) << c.sql;
    // Each case fills in either created or reason, and the one that is set decides which half of
    // the checks runs.
    if (*c.created) {
      ASSERT_EQ(result->applied.size(), 1u) << c.sql;
      // The CREATE comes first in the script; text() gives it without the semicolon that the
      // rendered form adds.
      EXPECT_EQ(result->statements.front().text(), c.created) << c.sql;
    } else {
      EXPECT_EQ(result->applied.size(), 0u) << c.sql;
      // Must hold before skipped[0] is read, so it ends the test where the next check would only
      // continue.
      ASSERT_EQ(result->skipped.size(), 1u) << c.sql;
      EXPECT_EQ(result->skipped[0].reason, c.reason) << c.sql;
    }
  }
}

// Lines and columns count from 1 across the whole script, and a position points at the IN keyword,
// or at NOT where there is one.
TEST(InListToTempTable, ReportsWhereAndWhat) {
  auto result = rewrite("SELECT 1;\nSELECT 2 FROM t WHERE a NOT IN (1, 2, 3)\n  AND b IN ('x', 'y', 'z', 'w')",
                        small_lists(Dialect::ClickHouse));
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(result->applied.size(), 2u);
  const auto& first = result->applied[0];
  EXPECT_EQ(first.rule, "in_list_to_temp_table");
  EXPECT_EQ(first.temp_table, "quillet_in_1");
  EXPECT_EQ(first.items, 3u);
  // Counts the filling INSERTs only, not the CREATE or the DROP: three items at two per INSERT
  // make 2.
  EXPECT_EQ(first.statements, 2u);
  EXPECT_EQ(first.line, 2u);
  // "SELECT 2 FROM t WHERE a " takes 24 characters, so NOT begins at column 25.
  EXPECT_EQ(first.column, 25u);
  const auto& second = result->applied[1];
  EXPECT_EQ(second.temp_table, "quillet_in_2");
  EXPECT_EQ(second.items, 4u);
  EXPECT_EQ(second.line, 3u);
  EXPECT_EQ(second.column, 9u);
  // Index 0 is the untouched SELECT 1. Setup therefore goes directly before the statement that
  // needs it and not to the top of the script.
  EXPECT_EQ(result->statements[1].role, Role::Setup);
  EXPECT_EQ(result->statements.back().role, Role::Cleanup);
}

// The same options object is changed step by step, so the row bound stays off while the byte
// limits are tested.
TEST(InListToTempTable, BoundsOfTheFillingInserts) {
  Options options = small_lists(Dialect::Postgres);
  options.min_in_list_items = 0;  // counts as 1
  options.insert_chunk_size = 0;  // no bound on rows
  // Without a row bound all three values share one INSERT, where small_lists would have made two.
  EXPECT_EQ(run("SELECT 1 WHERE a IN (7, 8, 9)", options),
            "CREATE TEMPORARY TABLE quillet_in_1 (v BIGINT);\n"
            "INSERT INTO quillet_in_1 (v) VALUES (7), (8), (9);\n"
            "ANALYZE quillet_in_1;\n"
            "SELECT 1 WHERE a IN (SELECT v FROM quillet_in_1);\n"
            "DROP TABLE quillet_in_1;\n");
  // "INSERT INTO quillet_in_1 (v) VALUES (7)" is 39 bytes; two rows would make 44.
  options.max_insert_sql_bytes = 43;
  // At 43 bytes the second row no longer fits, so each value gets its own INSERT. The semicolon is
  // not part of the count.
  EXPECT_EQ(run("SELECT 1 WHERE a IN (7, 8)", options),
            "CREATE TEMPORARY TABLE quillet_in_1 (v BIGINT);\n"
            "INSERT INTO quillet_in_1 (v) VALUES (7);\n"
            "INSERT INTO quillet_in_1 (v) VALUES (8);\n"
            "ANALYZE quillet_in_1;\n"
            "SELECT 1 WHERE a IN (SELECT v FROM quillet_in_1);\n"
            "DROP TABLE quillet_in_1;\n");

  // A ClickHouse row holds each number twice: "INSERT INTO quillet_in_1 (v, o) VALUES (7, 7)" is
  // 45 bytes, and two rows make 53.
  options.dialect = Dialect::ClickHouse;
  // Tries both sides of the limit: 52 is one byte short for two rows, and 53 fits them exactly, so
  // a statement may be as long as the limit itself.
  for (const uint64_t bytes : {52u, 53u}) {
    options.max_insert_sql_bytes = bytes;
    auto result = rewrite("SELECT 1 FROM t WHERE a IN (7, 8)", options);
    ASSERT_TRUE(result.has_value());
    ASSERT_EQ(result->applied.size(), 1u);
    EXPECT_EQ(result->applied[0].statements, bytes == 52 ? 2u : 1u) << bytes;
    // Index 1 is the first INSERT, right after the CREATE.
    EXPECT_EQ(result->statements[1].text(), bytes == 52 ? "INSERT INTO quillet_in_1 (v, o) VALUES (7, 7)"
                                                       : "INSERT INTO quillet_in_1 (v, o) VALUES (7, 7), (8, 8)");
  }
}

}  // namespace
}  // namespace quillet::rewrite
