/*
 * Checks how split_script() cuts a script into statements, which names it collects and how it
 * reports a lexing failure. The table test goes through split(), which turns spans into text so
 * that each case can list plain strings. The other tests read the result directly, since the
 * flags, the names and the error do not survive that conversion.
 */
#include "rewrite/script.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillet::rewrite {
namespace {

// EXPECT is used because gtest's ASSERT macros need a function returning void. A failed split is
// therefore recorded and then gives an empty vector.
std::vector<std::string> split(std::string_view sql, Dialect dialect) {
  auto script = split_script(sql, dialect);
  EXPECT_TRUE(script.has_value()) << sql;
  std::vector<std::string> out;
  if (!script) return out;
  for (const auto& span : script->statements) out.push_back(statement_text(sql, span));
  return out;
}

// In the Sqlite trigger case only the last two of the four semicolons separate statements: the END
// of the CASE must not pass for the END of the body, and the bare BEGIN after the trigger must not
// open a body.
TEST(SplitScript, SplitsOnTopLevelSemicolonsOnly) {
  struct Case {
    Dialect dialect;
    const char* sql;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {Dialect::Generic, "SELECT 1; SELECT 2", {"SELECT 1", "SELECT 2"}},
      {Dialect::Generic, ";;  SELECT 1 ;;\n", {"SELECT 1"}},
      {Dialect::Generic, "SELECT ';', \";\" /* ; */ -- ;\n; SELECT 2",
       {"SELECT ';', \";\" /* ; */ -- ;\n", "SELECT 2"}},
      // Comments between statements go with the next one; those after the last are dropped.
      {Dialect::Generic, "-- a\nSELECT 1; /* b */ SELECT 2; -- end", {"-- a\nSELECT 1", "/* b */ SELECT 2"}},
      {Dialect::Generic, "-- only a comment\n", {}},
      {Dialect::Postgres, "CREATE FUNCTION f() RETURNS int AS $$ SELECT 1; $$ LANGUAGE sql; SELECT 2",
       {"CREATE FUNCTION f() RETURNS int AS $$ SELECT 1; $$ LANGUAGE sql", "SELECT 2"}},
      {Dialect::Postgres, "CREATE FUNCTION f() RETURNS int BEGIN ATOMIC SELECT 1; SELECT 2; END; SELECT 3",
       {"CREATE FUNCTION f() RETURNS int BEGIN ATOMIC SELECT 1; SELECT 2; END", "SELECT 3"}},
      {Dialect::Sqlite,
       "CREATE TRIGGER t AFTER INSERT ON a BEGIN UPDATE b SET x = CASE WHEN 1 THEN 2 END; DELETE FROM c; END; "
       "BEGIN; SELECT 1",
       {"CREATE TRIGGER t AFTER INSERT ON a BEGIN UPDATE b SET x = CASE WHEN 1 THEN 2 END; DELETE FROM c; END",
        "BEGIN", "SELECT 1"}},
      {Dialect::Postgres, "CREATE TABLE e (begin int, \"end\" int); SELECT 1",
       {"CREATE TABLE e (begin int, \"end\" int)", "SELECT 1"}},
      {Dialect::Postgres, "CREATE RULE r AS ON INSERT TO t DO ALSO (DELETE FROM a; DELETE FROM b); SELECT 1",
       {"CREATE RULE r AS ON INSERT TO t DO ALSO (DELETE FROM a; DELETE FROM b)", "SELECT 1"}},
      {Dialect::ClickHouse, "SELECT 1 # x\n; SELECT 2", {"SELECT 1 # x\n", "SELECT 2"}},
      // Inline data of an INSERT runs to the end of the input, quotes and semicolons included.
      {Dialect::ClickHouse, "SELECT 1; INSERT INTO t FORMAT CSV\n1,\"a;b\n2,it's;\n",
       {"SELECT 1", "INSERT INTO t FORMAT CSV\n1,\"a;b\n2,it's;\n"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split(c.sql, c.dialect), c.expected) << c.sql;
}

TEST(SplitScript, MarksInlineDataAndCollectsOwnNames) {
  const std::string_view sql = "INSERT INTO t FORMAT TSV\n1\t2";
  auto script = split_script(sql, Dialect::ClickHouse);
  ASSERT_TRUE(script.has_value());
  ASSERT_EQ(script->statements.size(), 1u);
  EXPECT_TRUE(script->statements[0].has_data);

  // Unquoted and double-quoted names count and are compared in lower case; the single-quoted one
  // is a string, and `quill` is too short to carry the prefix.
  auto names = split_script("SELECT * FROM Quillet_In_1, \"quillet_in_3\", 'quillet_in_4', quill", Dialect::Generic);
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(names->reserved_names, (std::unordered_set<std::string>{"quillet_in_1", "quillet_in_3"}));
}

TEST(SplitScript, ReportsLexErrors) {
  // The first statement is complete, yet the whole result is an error. Column 8 is the opening
  // quote, counted from 1 after the line break.
  auto script = split_script("SELECT 1;\nSELECT 'x", Dialect::Generic);
  ASSERT_FALSE(script.has_value());
  EXPECT_EQ(describe(script.error()), "unterminated string literal at line 2, column 8");
}

}  // namespace
}  // namespace quillet::rewrite
