/*
 * Feeds SQL through the rewrite entry points and checks how INSERT ... VALUES statements come out
 * when they pass a row or byte bound. A table of small scripts compares the whole rendered result,
 * reports included, for splits, for statements kept whole and for forms that are not a list of
 * rows. Two further tests look at the result structure itself: one builds a large INSERT and its
 * expected chunks side by side, the other checks what is recorded about a split. Their options
 * come from one helper that sets both bounds.
 */
#include "rewrite/insert_values_split.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "rewrite/rewrite.h"
#include "rewrite/test_script.h"

namespace quillet::rewrite {
namespace {

// A bound of 0 is no bound: with (0, 0) three rows stay in one INSERT, and (2, 0) limits rows
// only, whatever their length in bytes.
Options chunks_of(uint64_t rows, uint64_t bytes, Dialect dialect = Dialect::Postgres) {
  Options options;
  options.dialect = dialect;
  options.insert_chunk_size = rows;
  options.max_insert_sql_bytes = bytes;
  // With this switched off, a changed statement in these tests comes from splitting the INSERT.
  options.in_list_to_temp_table = false;
  return options;
}

std::string run(std::string_view sql, const Options& options) { return render_rewrite(sql, options); }

TEST(InsertValuesSplit, SplitsAtTopLevelCommasWithinBothBounds) {
  // One script with its options and the exact text that must come back. The name is only printed
  // when the comparison fails.
  struct Case {
    const char* name;
    Options options;
    const char* sql;
    // Statements are rendered with ";\n" after them, and the reports follow. A "+" line tells of a
    // split that was made, a "!" line why a statement stayed as it was. An expected text without
    // either also checks that nothing was reported, as for DEFAULT VALUES.
    const char* expected;
  };
  // The byte cases sit close to their bounds, so a changed text needs its length counted again.
  // With RETURNING and a bound of 40, the head and its space take 21 bytes, the two rows 8 and the
  // clause with its space 13, 42 in all. Without the clause the two rows would fit in 29, so only
  // counting it forces the split; one row with the clause takes 37.
  const Case cases[] = {
      {"at the row bound nothing changes", chunks_of(2, 0), "INSERT INTO t VALUES (1), (2)",
       "INSERT INTO t VALUES (1), (2);\n"},
      {"one row over the bound", chunks_of(2, 0), "INSERT INTO t (a, b) VALUES (1, 'x'),\n(2, 'y'), (3, 'z')",
       "INSERT INTO t (a, b) VALUES (1, 'x'), (2, 'y');\nINSERT INTO t (a, b) VALUES (3, 'z');\n"
       "+ the rows now go in 2 INSERTs: all or nothing only when the script runs in one transaction"},
      {"commas and parentheses inside rows", chunks_of(2, 0, Dialect::ClickHouse),
       "INSERT INTO t VALUES ('a), (b\\''), (f(1, (2)), 3), ('c')",
       "INSERT INTO t VALUES ('a), (b\\''), (f(1, (2)), 3);\nINSERT INTO t VALUES ('c');\n"
       "+ the rows now go in 2 INSERTs: all or nothing only when the script runs in one transaction"},
      {"leading comments stay on the first chunk only", chunks_of(1, 0),
       "-- load\nINSERT INTO t VALUES (1), /* two */ (2)",
       "-- load\nINSERT INTO t VALUES (1);\nINSERT INTO t VALUES (2);\n"
       "+ the rows now go in 2 INSERTs: all or nothing only when the script runs in one transaction"},
      {"RETURNING and ON CONFLICT DO NOTHING go on every chunk", chunks_of(1, 0),
       "INSERT INTO t VALUES (1), (2) ON CONFLICT (id) DO NOTHING RETURNING id -- done",
       "INSERT INTO t VALUES (1) ON CONFLICT (id) DO NOTHING RETURNING id -- done\n;\n"
       "INSERT INTO t VALUES (2) ON CONFLICT (id) DO NOTHING RETURNING id -- done\n;\n"
       "+ the rows now go in 2 INSERTs: all or nothing only when the script runs in one transaction"},
      {"SQLite upserts row by row anyway", chunks_of(1, 0, Dialect::Sqlite),
       "INSERT INTO t VALUES (1), (2) ON CONFLICT (id) DO UPDATE SET n = n + 1",
       "INSERT INTO t VALUES (1) ON CONFLICT (id) DO UPDATE SET n = n + 1;\n"
       "INSERT INTO t VALUES (2) ON CONFLICT (id) DO UPDATE SET n = n + 1;\n"
       "+ the rows now go in 2 INSERTs: all or nothing only when the script runs in one transaction"},
      {"no row bound", chunks_of(0, 0), "INSERT INTO t VALUES (1), (2), (3)", "INSERT INTO t VALUES (1), (2), (3);\n"},
      // "INSERT INTO t VALUES (1), (22)" is 30 bytes, the whole statement 37.
      {"byte bound", chunks_of(0, 30), "INSERT INTO t VALUES (1), (22), (333)",
       "INSERT INTO t VALUES (1), (22);\nINSERT INTO t VALUES (333);\n"
       "+ the rows now go in 2 INSERTs: all or nothing only when the script runs in one transaction"},
      {"the trailing clause counts against the byte bound", chunks_of(0, 40),
       "INSERT INTO t VALUES (1), (2) RETURNING id",
       "INSERT INTO t VALUES (1) RETURNING id;\nINSERT INTO t VALUES (2) RETURNING id;\n"
       "+ the rows now go in 2 INSERTs: all or nothing only when the script runs in one transaction"},
      {"a row over the byte bound stands alone", chunks_of(0, 30),
       "INSERT INTO t VALUES (1), ('a long, long row'), (2)",
       "INSERT INTO t VALUES (1);\nINSERT INTO t VALUES ('a long, long row');\nINSERT INTO t VALUES (2);\n"
       "+ the rows now go in 3 INSERTs: all or nothing only when the script runs in one transaction; 1 row alone "
       "exceeds max_insert_sql_bytes and stands in an INSERT of its own"},
      {"a single-row statement over the byte bound", chunks_of(0, 10), "INSERT INTO t VALUES ('long')",
       "INSERT INTO t VALUES ('long');\n! its single row alone exceeds max_insert_sql_bytes"},
      {"DO UPDATE on PostgreSQL", chunks_of(1, 0),
       "INSERT INTO t VALUES (1), (2) ON CONFLICT (id) DO UPDATE SET n = excluded.n",
       "INSERT INTO t VALUES (1), (2) ON CONFLICT (id) DO UPDATE SET n = excluded.n;\n"
       "! ON CONFLICT DO UPDATE: a key repeated across chunks would update the earlier chunk's row where the "
       "single statement fails"},
      {"an unknown trailing clause", chunks_of(1, 0, Dialect::Generic),
       "INSERT INTO t VALUES (1), (2) ON DUPLICATE KEY UPDATE n = 1",
       "INSERT INTO t VALUES (1), (2) ON DUPLICATE KEY UPDATE n = 1;\n"
       "! the clause after the VALUES rows is not known to be safe to repeat on each chunk"},
      {"INSERT ... SELECT", chunks_of(1, 0), "INSERT INTO t SELECT * FROM (VALUES (1), (2)) v",
       "INSERT INTO t SELECT * FROM (VALUES (1), (2)) v;\n"},
      {"DEFAULT VALUES", chunks_of(1, 0), "INSERT INTO t DEFAULT VALUES", "INSERT INTO t DEFAULT VALUES;\n"},
      {"inline data", chunks_of(1, 0, Dialect::ClickHouse), "INSERT INTO t FORMAT Values (1), (2)\n",
       "INSERT INTO t FORMAT Values (1), (2)\n"},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after one fails.
  for (const auto& c : cases) EXPECT_EQ(run(c.sql, c.options), c.expected) << c.name;
}

// Rows are held in blocks of 65536, each as offsets from its block's start: a chunk that runs
// across the seam between two blocks still gets every row, whole and in order.
TEST(InsertValuesSplit, KeepsEveryRowOfALargeInsertInOrder) {
  // The chunks end at rows 30000, 60000 and 70000. The third starts at row 60001 and so runs over
  // the seam after row 65536; other sizes must keep a seam inside a chunk, or the test loses its
  // point.
  constexpr int kRows = 70000;
  constexpr int kChunk = 30000;
  const std::string head = "INSERT INTO t VALUES";
  std::string sql = head;
  std::vector<std::string> expected;
  std::string chunk;
  for (int row = 1; row <= kRows; ++row) {
    std::string text = "(";
    text += std::to_string(row);
    text += ", '";
    // Rows differ in length, from no x to six, and carry their own number, so a wrong offset or a
    // swapped row shows in the text. Row 8 becomes (8, 'x').
    text.append(row % 7, 'x');
    text += "')";
    // The source puts a line break and two spaces between rows while the expected chunks use a
    // comma and one space, which shows that the separators are written anew and not copied.
    sql += row == 1 ? " " : ",\n  ";
    sql += text;
    // An empty chunk marks the start of a new INSERT, which needs the head again.
    if (chunk.empty()) {
      chunk = head;
      chunk += ' ';
    } else {
      chunk += ", ";
    }
    chunk += text;
    // The exchange hands over the finished chunk and leaves an empty one, which the test above
    // relies on. The second condition stores the last 10000 rows, as 70000 is no multiple of
    // 30000.
    if (row % kChunk == 0 || row == kRows) expected.push_back(std::exchange(chunk, std::string()));
  }
  auto result = rewrite(sql, chunks_of(kChunk, 0));
  ASSERT_TRUE(result.has_value());
  // Stops here when the counts differ, since the loop below indexes both lists by the same number.
  ASSERT_EQ(result->statements.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(result->statements[i].text(), expected[i]) << "chunk " << i;
}

TEST(InsertValuesSplit, ReportsRowsAndChunks) {
  auto result = rewrite("SELECT 1;\n  INSERT INTO t VALUES (1), (2), (3)", chunks_of(2, 0));
  ASSERT_TRUE(result.has_value());
  // The SELECT in front leaves no entry, so the one found belongs to the INSERT.
  ASSERT_EQ(result->applied.size(), 1u);
  const auto& applied = result->applied[0];
  EXPECT_EQ(applied.rule, "insert_values_split");
  EXPECT_EQ(applied.temp_table, "");
  EXPECT_EQ(applied.items, 3u);
  EXPECT_EQ(applied.statements, 2u);
  // The position is counted from 1 in the whole script: the INSERT stands on the second line after
  // two spaces, not at the line break that follows the semicolon.
  EXPECT_EQ(applied.line, 2u);
  EXPECT_EQ(applied.column, 3u);
}

}  // namespace
}  // namespace quillet::rewrite
