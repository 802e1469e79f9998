/*
 * Checks that a position in a rewritten query leads back to the same place in the client's text.
 * rewrite_lists makes a small rewrite together with its replacement records, and error_at words
 * the same error for either text, so the first test can translate one message and expect the
 * other. The remaining tests take single offsets, line and column numbers, and messages that must
 * come through unchanged or clamped.
 */
#include "proxy/error_position.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillet::server::proxy {
namespace {

// A client's query and the proxy's rewrite of it: each list [begin, end) of `original` replaced
// by `table`'s read, and "GLOBAL " put before its IN.
struct Rewrite {
  std::string original;
  std::string rewritten;
  // Two for each list: the inserted "GLOBAL " and then the list itself.
  std::vector<Replacement> replacements;
};

// The lists must occur in `original` in the order given, each after an "IN ". The search resumes
// behind the previous list, so two equal lists are found at their own places.
Rewrite rewrite_lists(const std::string& original, const std::vector<std::string>& lists) {
  Rewrite made{original, "", {}};
  size_t at = 0;
  int n = 0;
  for (const std::string& list : lists) {
    const size_t begin = original.find(list, at);
    // The last "IN " before the list. For NOT IN the inserted word therefore lands between NOT and
    // IN, which makes no difference to the offsets being tested.
    const size_t in = original.rfind("IN ", begin);
    const std::string table = "(SELECT v FROM quillet_in_" + std::to_string(++n) + ")";
    made.rewritten += original.substr(at, in - at) + "GLOBAL " + original.substr(in, begin - in) + table;
    // An insertion: the stretch is empty, and 7 is the length of "GLOBAL ". It has to come before
    // the list's own record because original_offset walks the replacements in text order.
    made.replacements.push_back({in, in, 7});
    made.replacements.push_back({begin, begin + list.size(), table.size()});
    at = begin + list.size();
  }
  made.rewritten += original.substr(at);
  return made;
}

// The token's first occurrence is taken as the place where the server stopped, so a case must
// choose a token that is unique up to there: "AND 1" and not "AND" for the doubled AND. The 1
// added makes the offset a position as ClickHouse counts.
std::string error_at(const std::string& text, const std::string& token) {
  return "Code: 62, e.displayText() = DB::Exception: Syntax error: failed at position " +
         std::to_string(text.find(token) + 1) + ": " + token + ". Expected one of: ...";
}

TEST(ErrorPosition, PointsAtTheSameTokenInTheClientsText) {
  const std::string ids = "(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20)";
  struct Case {
    const char* shape;
    std::string sql;
    std::vector<std::string> lists;
    std::string token;  // where ClickHouse stops
  } cases[] = {
      {"trailing ORDER BY", "SELECT id FROM t WHERE id IN " + ids + " ORDER BY", {ids}, "ORDER BY"},
      {"AND AND 1", "SELECT id FROM t WHERE id IN " + ids + " AND AND 1", {ids}, "AND 1"},
      {"trailing LIMIT", "SELECT id FROM t WHERE id NOT IN " + ids + " LIMIT", {ids}, "LIMIT"},
      {"trailing FORMAT", "SELECT id FROM t WHERE id IN " + ids + " FORMAT", {ids}, "FORMAT"},
      {"after two lists", "SELECT id FROM t WHERE id IN " + ids + " AND u IN (7, 8, 9, 10) ORDER BY",
       {ids, "(7, 8, 9, 10)"}, "ORDER BY"},
      {"before any list", "SELECT id FROM FROM t WHERE id IN " + ids, {ids}, "FROM t"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shape);
    const Rewrite r = rewrite_lists(c.sql, c.lists);
    // In the first case ORDER is at offset 65 of the rewritten text. The rewrite added 7 + 28
    // bytes and removed the list's 71, so the client's offset is 65 + 71 - 35 = 101 and the
    // message must say position 102. The case that stops before any list keeps its position.
    EXPECT_EQ(translate_error_positions(error_at(r.rewritten, c.token), r.replacements, r.original),
              error_at(r.original, c.token));
  }
}

TEST(ErrorPosition, InsideARewrittenStretchPointsAtItsFirstByte) {
  const Rewrite r = rewrite_lists("SELECT 1 FROM t WHERE x IN (1, 2, 3)", {"(1, 2, 3)"});
  const size_t list = r.original.find('(');
  const size_t in = r.original.find("IN");
  const size_t table = r.rewritten.find("(SELECT");
  // The client's IN is at 24 and its list at 27. In the rewritten text "GLOBAL " takes bytes 24 to
  // 30 and the table's read begins at 34, so a byte within the first maps to 24 and one within the
  // second to 27.
  EXPECT_EQ(original_offset(r.replacements, table), list);
  EXPECT_EQ(original_offset(r.replacements, table + 10), list);
  EXPECT_EQ(original_offset(r.replacements, r.rewritten.find("GLOBAL") + 3), in);
  EXPECT_EQ(original_offset(r.replacements, 0), 0u);
  EXPECT_EQ(original_offset({}, 42), 42u);
}

TEST(ErrorPosition, RecountsLineAndColumnInTheClientsText) {
  const Rewrite r = rewrite_lists("SELECT id\nFROM t\nWHERE id IN (1, 2, 3, 4, 5, 6, 7, 8)\n  ORDER", {"(1, 2, 3, 4, 5, 6, 7, 8)"});
  const size_t stop = r.rewritten.find("ORDER");
  const std::string error = "Syntax error: failed at position " + std::to_string(stop + 1) +
                            " ('ORDER') (line 4, col 3): ORDER. Expected BY";
  const size_t original_stop = r.original.find("ORDER");
  EXPECT_EQ(translate_error_positions(error, r.replacements, r.original),
            "Syntax error: failed at position " + std::to_string(original_stop + 1) +
                " ('ORDER') (line 4, col 3): ORDER. Expected BY");
  // On a single line the column moves with the position: both go from 66 in the rewritten text to
  // 55 in the client's.
  const Rewrite one_line = rewrite_lists("SELECT id FROM t WHERE id IN (1, 2, 3, 4, 5, 6, 7, 8) ORDER", {"(1, 2, 3, 4, 5, 6, 7, 8)"});
  const size_t at = one_line.rewritten.find("ORDER");
  const std::string got = translate_error_positions(
      "failed at position " + std::to_string(at + 1) + " (line 1, col " + std::to_string(at + 1) + ")",
      one_line.replacements, one_line.original);
  const std::string want_column = std::to_string(one_line.original.find("ORDER") + 1);
  EXPECT_EQ(got, "failed at position " + want_column + " (line 1, col " + want_column + ")");
}

TEST(ErrorPosition, LeavesWhatItDoesNotRecogniseAsItCame) {
  // An insertion of 100 bytes at the very start would change a position that was wrongly
  // translated, so an untouched message shows that it was left alone.
  const std::vector<Replacement> shift{{0, 0, 100}};
  for (const char* error : {"Code: 60, e.displayText() = DB::Exception: Table default.x doesn't exist.",
                            "failed at position : x", "failed at position 0: x", "the position 12 of the array",
                            ""}) {
    EXPECT_EQ(translate_error_positions(error, shift, "SELECT 1"), error);
  }
  // A position past what any size can hold, or past the text, stays within the client's text.
  EXPECT_EQ(translate_error_positions("at position 99999999999999999999999", shift, "SELECT 1"),
            "at position 99999999999999999999999");
  // Offset 499 is cut to the text's length, 8, which is position 9: just behind the last byte.
  EXPECT_EQ(translate_error_positions("at position 500", {}, "SELECT 1"), "at position 9");
}

}  // namespace
}  // namespace quillet::server::proxy
