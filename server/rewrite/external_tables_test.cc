/*
 * Checks what read_external_tables reports about ClickHouse statements: the lists, the column each
 * is compared with, the table, and the reasons for leaving something alone. The first test runs a
 * table of cases through one loop that compares each part of the reading. The second takes the
 * byte range of a list from the reading and feeds it back to read_list_items, as a writer would.
 * The third bounds the number of tokens read for a long statement.
 */
#include "rewrite/external_tables.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rewrite/script.h"

namespace quillet::rewrite {
namespace {

// What the reading found, in a form a table of cases can spell.
struct Expected {
  const char* label;
  const char* sql;
  const char* request_refused;  // part of it; "" for none
  const char* describe_as;      // "" when no table is known
  // Differs from describe_as when the table is quoted or qualified: `db . t` is described as
  // "db.t" but named "t".
  const char* name;
  const char* alias;  // "" for none
  // Per list: its text from the operator to the closing parenthesis, its column ("" when
  // refused), and part of its refusal ("" for none).
  struct List {
    // Begins at NOT when there is one, and leaves out a GLOBAL before it.
    const char* text;
    const char* column;
    // A refusal that concerns the whole statement, such as a join, is repeated on each of its
    // lists.
    const char* refused;
  };
  // Compared by exact count, so an empty vector asserts that no list was reported at all.
  std::vector<List> lists;
};

// Refusals come at two levels. One for the whole request empties both the lists and the table,
// while one for a list leaves its entry in place with a reason. The ALTER with `u IN (1)` is
// refused although one item is below the threshold, because any IN followed by a parenthesis
// counts there; the ALTER without a list gets no refusal.
TEST(ExternalTables, ReadsTheListsTheirColumnsAndTheTable) {
  const Expected cases[] = {
      {"plain, NOT and GLOBAL NOT",
       "SELECT * FROM t WHERE u IN (1, 2, 3) AND i NOT IN (-1, +2, 3) OR s GLOBAL NOT IN ('a', 'b', NULL)",
       "", "t", "t", "",
       {{"IN (1, 2, 3)", "u", ""}, {"NOT IN (-1, +2, 3)", "i", ""}, {"NOT IN ('a', 'b', NULL)", "s", ""}}},
      {"a qualified table with an alias, a quoted column, comments around the dot",
       "SELECT 1 FROM db . t AS a PREWHERE a /* x */ . `odd \\` name` IN (1, 2, 3)", "", "db.t", "t", "a",
       {{"IN (1, 2, 3)", "odd ` name", ""}}},
      {"an alias without AS; qualified by the table's name", "SELECT 1 FROM `t` x WHERE t.u IN (1, 2, 3)", "", "`t`",
       "t", "x", {{"IN (1, 2, 3)", "u", ""}}},
      {"short lists and lists that are not all literals are not lists here",
       "SELECT 1 FROM t WHERE u IN (1, 2) AND u IN (1, 2, f(3)) AND (u, i) IN ((1, 2), (3, 4), (5, 6))", "", "", "",
       "", {}},
      {"a list not closed by a parenthesis", "SELECT 1 FROM t WHERE u IN (1, 2, 3", "", "", "", "", {}},
      {"a list in the select list", "SELECT u IN (1, 2, 3) FROM t WHERE i IN (4, 5, 6)", "", "t", "t", "",
       {{"IN (1, 2, 3)", "", "result column"}, {"IN (4, 5, 6)", "i", ""}}},
      {"left sides that are not plain columns",
       "SELECT 1 FROM t WHERE u + 1 IN (1, 2, 3) AND -i IN (1, 2, 3) AND a.b.c IN (1, 2, 3) AND f(u) IN (1, 2, 3)",
       "", "t", "t", "",
       {{"IN (1, 2, 3)", "", "plain column"},
        {"IN (1, 2, 3)", "", "plain column"},
        {"IN (1, 2, 3)", "", "plain column"},
        {"IN (1, 2, 3)", "", "plain column"}}},
      {"another table's column, an alias of an expression",
       "SELECT u * 2 AS u FROM t WHERE x.i IN (1, 2, 3) AND u IN (1, 2, 3)", "", "t", "t", "",
       {{"IN (1, 2, 3)", "", "another table"}, {"IN (1, 2, 3)", "", "alias"}}},
      {"tables joined by a comma", "SELECT 1 FROM t, t2 WHERE u IN (1, 2, 3)", "", "", "", "",
       {{"IN (1, 2, 3)", "", "several tables"}}},
      {"a table function", "SELECT 1 FROM numbers(10) WHERE number IN (1, 2, 3)", "", "", "", "",
       {{"IN (1, 2, 3)", "", "table function"}}},
      {"a subquery", "SELECT 1 FROM t WHERE u IN (1, 2, 3) AND i IN (SELECT 1)", "", "", "", "",
       {{"IN (1, 2, 3)", "", "subqueries"}}},
      {"a join", "SELECT 1 FROM t ANY LEFT JOIN t2 USING u WHERE u IN (1, 2, 3)", "", "", "", "",
       {{"IN (1, 2, 3)", "", "joins"}}},
      {"a union of one SELECT each side", "SELECT 1 FROM t WHERE u IN (1, 2, 3) UNION ALL SELECT 2", "", "", "", "",
       {{"IN (1, 2, 3)", "", "subqueries"}}},
      {"a lambda", "SELECT arrayMap(x -> x, [1]) FROM t WHERE u IN (1, 2, 3)", "", "", "", "",
       {{"IN (1, 2, 3)", "", "lambdas"}}},
      {"two FROMs", "SELECT 1 FROM t WHERE u IN (1, 2, 3) AND toYear(d) = extract(year FROM d)", "", "", "", "",
       {{"IN (1, 2, 3)", "", "no table"}}},
      {"no table", "SELECT 1 WHERE 1 IN (1, 2, 3)", "", "", "", "", {{"IN (1, 2, 3)", "", "no table"}}},
      {"several statements", "SELECT 1; SELECT 2", "more than one statement", "", "", "", {}},
      {"SQL that cannot be read", "SELECT 'a", "cannot be read", "", "", "", {}},
      {"an INSERT with a list", "INSERT INTO t SELECT * FROM t WHERE u IN (1, 2, 3)", "INSERT", "", "", "", {}},
      {"another statement with a list", "ALTER TABLE t DELETE WHERE u IN (1)", "only a SELECT", "", "", "", {}},
      {"another statement without one", "ALTER TABLE t DELETE WHERE u = 1", "", "", "", "", {}},
      {"an INSERT with its data", "INSERT INTO t FORMAT CSV\n1,'IN (1, 2, 3)'\n", "", "", "", "", {}},
      {"nothing but a comment", "-- SELECT 1 FROM t WHERE u IN (1, 2, 3)", "", "", "", "", {}},
  };
  for (const auto& c : cases) {
    // Names the case in each failure message, since all cases share the assertions below.
    SCOPED_TRACE(c.label);
    const std::string_view sql = c.sql;
    // With a threshold of 3, `u IN (1, 2)` leaves no entry while `u IN (1, 2, 3)` does.
    const auto reading = read_external_tables(sql, Dialect::ClickHouse, 3);
    if (*c.request_refused == '\0') {
      EXPECT_EQ(reading.request_refused, "");
    } else {
      EXPECT_NE(reading.request_refused.find(c.request_refused), std::string::npos) << reading.request_refused;
    }
    // The table stays known even when each list is refused for its own left side, as in the case
    // of left sides that are not plain columns; a refusal of the whole statement drops it.
    ASSERT_EQ(reading.table.has_value(), *c.describe_as != '\0');
    if (reading.table) {
      EXPECT_EQ(reading.table->describe_as, c.describe_as);
      EXPECT_EQ(reading.table->name, c.name);
      EXPECT_EQ(reading.table->alias.value_or(""), c.alias);
    }
    // Must hold before the loop, which indexes both vectors with the same i.
    ASSERT_EQ(reading.lists.size(), c.lists.size());
    for (size_t i = 0; i < c.lists.size(); ++i) {
      const auto& list = reading.lists[i];
      const auto& expected = c.lists[i];
      // list_end is just past the closing parenthesis, so the difference of the offsets is the
      // full length.
      EXPECT_EQ(sql.substr(list.operator_begin, list.list_end - list.operator_begin), expected.text) << i;
      // read_list_items starts one byte after this offset, so it has to be the parenthesis itself.
      EXPECT_EQ(sql[list.list_begin], '(');
      // The column comes without its quotes and escapes; for a refused list it is empty.
      EXPECT_EQ(list.column, expected.column) << i;
      if (*expected.refused == '\0') {
        EXPECT_EQ(list.refused, nullptr) << list.refused;
      } else {
        // Stops before the next line, where building a string_view from a null pointer would be
        // undefined.
        ASSERT_NE(list.refused, nullptr) << i;
        EXPECT_NE(std::string_view(list.refused).find(expected.refused), std::string_view::npos) << list.refused;
      }
    }
  }
}

// The writer reads a list's items again from the byte range the reading gave.
TEST(ExternalTables, ListItemsAreReadBackInOrder) {
  // Mixes a doubled quote, a comment before NULL, a sign apart from its number and an empty
  // string, the places where an item's bounds are easiest to get wrong.
  const std::string_view sql = "SELECT 1 FROM t WHERE s IN ('a''b', /* c */ NULL, - 7, '')";
  const auto reading = read_external_tables(sql, Dialect::ClickHouse, 0);
  ASSERT_EQ(reading.lists.size(), 1u);
  const auto& list = reading.lists.front();
  // NULL counts as an item too, so the four include the one in `nulls`.
  EXPECT_EQ(list.summary.items, 4u);
  EXPECT_EQ(list.summary.nulls, 1u);
  std::vector<std::pair<std::string, bool>> items;
  read_list_items(sql, reading, list, [&](const ListItem& item) { items.emplace_back(item.text, item.null); });
  // Items come back as written: quotes and the doubled quote are kept, "- 7" keeps its inner
  // blank, and the comment is not part of NULL.
  const std::vector<std::pair<std::string, bool>> expected = {{"'a''b'", false}, {"NULL", true}, {"- 7", false},
                                                               {"''", false}};
  EXPECT_EQ(items, expected);
}

// One reading per token, however many lists a statement holds: the reading is a stream.
TEST(ExternalTables, TokensReadGrowLinearly) {
  std::string sql = "SELECT 1 FROM t WHERE u IN (1, 2, 3)";
  // Each round adds one list of literals and one that f(2) disqualifies. The qualifier `a` is not
  // the table read here, so those lists are refused but still reported.
  for (int i = 0; i < 2000; ++i) sql += " OR a.u IN (1, 2, 3) OR (u IN (1, f(2), 3))";
  const auto reading = read_external_tables(sql, Dialect::ClickHouse, 3);
  // One list from the opening statement and 2000 from the loop; the lists holding f(2) add none.
  ASSERT_EQ(reading.lists.size(), 2001u);
  // Splitting the same text gives the token count that the bound is measured against.
  const auto once = split_script(sql, Dialect::ClickHouse);
  ASSERT_TRUE(once.has_value());
  // Splitting, reading (a list that is not all literals is read on from up to two tokens back)
  // and each qualified left side again.
  EXPECT_LE(reading.tokens, 3 * once->tokens_read);
}

}  // namespace
}  // namespace quillet::rewrite
