/*
 * Checks the rewrite planning and the parsing of DESCRIBE answers on literal queries, without a
 * server. Describer answers for the table lookup and records what it was asked, while parse_form
 * takes the multipart body apart so that the query and the rows can be compared as plain text.
 * expect_moved joins the two for queries that have to be rewritten; the queries that have to stay
 * as written are judged by the reasons in the plan. The length threshold is three items except in
 * the large-list test, so a list of three qualifies and a list of two does not.
 */
#include "proxy/external_data.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace quillet::server::proxy {
namespace {

// The table every case reads, by the names a query may give it.
TableColumns columns_of_t() {
  // The types are picked for their limits: u8 and i8 are narrow enough for 256 and -129 to fall
  // outside, nu and ns take NULL where u does not, f and dtz have types whose lists must stay as
  // written, and "odd name" can only be used quoted.
  return {{{"u", "UInt64"},
           {"i", "Int32"},
           {"i8", "Int8"},
           {"u8", "UInt8"},
           {"d", "Date"},
           {"dt", "DateTime"},
           {"s", "String"},
           {"nu", "Nullable(UInt64)"},
           {"ns", "Nullable(String)"},
           {"f", "Float64"},
           {"dtz", "DateTime('UTC')"},
           {"odd name", "UInt16"}}};
}

// Answers for the one known table and returns nullopt for other names, which is how the case of an
// unknown table is produced.
struct Describer {
  // Gets one entry per call, repeats included, so its size is the number of lookups made.
  std::vector<std::string> asked;
  // The returned function holds a pointer to this object and appends to its list, so the Describer
  // has to outlive each use of it.
  Describe function() {
    return [this](std::string_view table) -> std::optional<TableColumns> {
      asked.emplace_back(table);
      // The name arrives as the query spells it, backquotes included, so every spelling used by a
      // rewritten case needs its own comparison here.
      if (table == "t" || table == "db.t" || table == "`t`") return columns_of_t();
      return std::nullopt;
    };
  }
};

// The form taken apart again: its query field, and each table's rows.
struct Form {
  std::string query;
  // Keyed by table name, so the order of the parts is lost. Two parts of one name would collapse
  // into one entry, which the size check in expect_moved then catches.
  std::map<std::string, std::string> tables;
};

// Walks the body from delimiter to delimiter. At the top of each round `at` stands on the two
// dashes that begin a delimiter; what follows it is either a part or the closing dashes. The
// checks are EXPECT rather than ASSERT because a fatal assertion can only be used in a function
// returning void.
Form parse_form(const UpstreamRewrite& rewrite) {
  const std::string prefix = "multipart/form-data; boundary=";
  EXPECT_TRUE(rewrite.content_type.starts_with(prefix)) << rewrite.content_type;
  // In a multipart body each delimiter is the boundary from the header with two dashes before it,
  // and the last one has two more after it.
  const std::string delimiter = "--" + rewrite.content_type.substr(prefix.size());
  Form form;
  std::string_view body = rewrite.body;
  EXPECT_TRUE(body.ends_with(delimiter + "--\r\n"));
  size_t at = 0;
  while (true) {
    EXPECT_EQ(body.substr(at, delimiter.size()), delimiter);
    at += delimiter.size();
    if (body.substr(at, 2) == "--") break;
    const auto head_end = body.find("\r\n\r\n", at);
    const auto head = body.substr(at, head_end - at);
    // The line break before a delimiter belongs to the delimiter, not to the content. Cutting
    // there leaves rows such as "1\n2\n" with just their own final line feed, so the comparison is
    // exact to the byte.
    const auto next = body.find("\r\n" + delimiter, head_end + 4);
    const auto content = std::string(body.substr(head_end + 4, next - head_end - 4));
    // Skips the six characters of the text searched for. The word filename ends in the same text,
    // so this relies on the name standing before the filename in the part's head.
    const auto name_at = head.find("name=\"") + 6;
    const auto name = std::string(head.substr(name_at, head.find('"', name_at) - name_at));
    if (name == "query") {
      // The query has to be an ordinary form field; a filename is what marks a part as a file, and
      // so as a table.
      EXPECT_EQ(head.find("filename"), std::string_view::npos);
      form.query = content;
    } else {
      EXPECT_NE(head.find("filename=\"" + name + "\""), std::string_view::npos) << head;
      form.tables[name] = content;
    }
    // Steps over the line break only, so that the next round starts on the delimiter itself.
    at = next + 2;
  }
  return form;
}

// A list expected to have left the query: the table's name, the value of its structure parameter,
// and its rows in TabSeparated form, with a line feed after the last row too.
struct Moved {
  std::string name;
  std::string structure;
  std::string rows;
};

// Plans the rewrite with a threshold of three and compares every part of the result with what is
// expected. An ASSERT failing here leaves only this function, so the caller's loop goes on to its
// next case, and the trace names the case that failed.
void expect_moved(std::string_view url_query, std::string_view body, const std::string& query,
                  const std::vector<Moved>& moved, const char* label,
                  const std::vector<std::string>& url_parameters = {}) {
  SCOPED_TRACE(label);
  Describer describer;
  const auto plan = plan_upstream_rewrite(url_query, body, 3, describer.function(), url_parameters);
  // A plan without a rewrite may also lack a reason, so the message looks at kept before taking
  // its first entry.
  ASSERT_TRUE(plan.rewrite.has_value()) << (plan.kept.empty() ? "" : plan.kept.front());
  const auto& rewrite = *plan.rewrite;
  const Form form = parse_form(rewrite);
  EXPECT_EQ(form.query, query);
  EXPECT_EQ(rewrite.lists, moved.size());
  EXPECT_EQ(rewrite.summary, "in_list_to_temp_table=" + std::to_string(moved.size()));
  EXPECT_TRUE(rewrite.drop_query_parameter);
  // Both sizes are settled before the loop, which indexes the parameters by position. The
  // parameters must therefore come in the order of the lists in the query, while the tables are
  // found by name.
  ASSERT_EQ(rewrite.parameters.size(), moved.size());
  ASSERT_EQ(form.tables.size(), moved.size());
  for (size_t i = 0; i < moved.size(); ++i) {
    EXPECT_EQ(rewrite.parameters[i].first, moved[i].name + "_structure");
    EXPECT_EQ(rewrite.parameters[i].second, moved[i].structure);
    EXPECT_EQ(form.tables.at(moved[i].name), moved[i].rows) << moved[i].name;
  }
  // Two moved lists must still share a single lookup of the table.
  EXPECT_LE(describer.asked.size(), 1u);
}

TEST(ExternalData, MovesListsTheServerReadsAlike) {
  struct Case {
    const char* label;
    const char* url_query;
    const char* body;
    std::string query;
    std::vector<Moved> moved;
  };
  // Each case gives the URL's query, the body, the query expected upstream and the tables. In the
  // escapes case the SQL item \x41\'\q is read as A'q, while a value holding a real tab is written
  // back as backslash and t, since a bare tab would separate columns. The empty string becomes an
  // empty row. In the signed case "+ 5" becomes 5 and -0 becomes 0.
  const Case cases[] = {
      {"unsigned ids", "", "SELECT * FROM t WHERE u IN (1, 2, 18446744073709551615)",
       "SELECT * FROM t WHERE u GLOBAL IN (SELECT v FROM quillet_in_1)",
       {{"quillet_in_1", "v UInt64", "1\n2\n18446744073709551615\n"}}},
      {"signed, NOT IN, signs and zero", "", "select i from t where i not in (-2147483648, + 5, -0, 2147483647)",
       "select i from t where i GLOBAL not in (SELECT v FROM quillet_in_1)",
       {{"quillet_in_1", "v Int32", "-2147483648\n5\n0\n2147483647\n"}}},
      {"GLOBAL given stays single", "", "SELECT u FROM t WHERE u GLOBAL NOT IN (7, 8, 9)",
       "SELECT u FROM t WHERE u GLOBAL NOT IN (SELECT v FROM quillet_in_1)",
       {{"quillet_in_1", "v UInt64", "7\n8\n9\n"}}},
      {"string escapes undone, then escaped for TabSeparated", "",
       "SELECT s FROM t WHERE s IN ('it''s', 'a\\\\b', 'tab\\there', 'raw\ttab', 'line\nfeed', '\\x41\\'\\q', "
       "'non-ascii \xC3\xA9\xE6\x97\xA5', '')",
       "SELECT s FROM t WHERE s GLOBAL IN (SELECT v FROM quillet_in_1)",
       {{"quillet_in_1", "v String",
         "it's\na\\\\b\ntab\\there\nraw\\ttab\nline\\nfeed\nA'q\nnon-ascii \xC3\xA9\xE6\x97\xA5\n\n"}}},
      {"dates and times", "", "SELECT d FROM t WHERE d IN ('2024-02-29', '1970-01-01', '2105-12-31') "
       "AND dt NOT IN ('2024-01-01 10:00:00', '1971-01-01 00:00:00', '2030-06-01 23:59:59')",
       "SELECT d FROM t WHERE d GLOBAL IN (SELECT v FROM quillet_in_1) "
       "AND dt GLOBAL NOT IN (SELECT v FROM quillet_in_2)",
       {{"quillet_in_1", "v Date", "2024-02-29\n1970-01-01\n2105-12-31\n"},
        {"quillet_in_2", "v DateTime", "2024-01-01 10:00:00\n1971-01-01 00:00:00\n2030-06-01 23:59:59\n"}}},
      {"NULL in IN over a Nullable column", "", "SELECT * FROM t WHERE nu IN (1, NULL, 3) OR ns IN ('a', null, 'b')",
       "SELECT * FROM t WHERE nu GLOBAL IN (SELECT v FROM quillet_in_1) OR ns GLOBAL IN (SELECT v FROM quillet_in_2)",
       {{"quillet_in_1", "v Nullable(UInt64)", "1\n\\N\n3\n"}, {"quillet_in_2", "v Nullable(String)", "a\n\\N\nb\n"}}},
      {"qualified by the alias or the table, a short list left alone", "",
       "SELECT * FROM db.t AS a PREWHERE a.u IN (1, 2, 3) WHERE (t.i8 IN (-128, 0, 127) AND u8 IN (1, 2))",
       "SELECT * FROM db.t AS a PREWHERE a.u GLOBAL IN (SELECT v FROM quillet_in_1) "
       "WHERE (t.i8 GLOBAL IN (SELECT v FROM quillet_in_2) AND u8 IN (1, 2))",
       {{"quillet_in_1", "v UInt64", "1\n2\n3\n"}, {"quillet_in_2", "v Int8", "-128\n0\n127\n"}}},
      {"quoted names", "", "SELECT 1 FROM `t` WHERE \"odd name\" IN (1, 2, 65535)",
       "SELECT 1 FROM `t` WHERE \"odd name\" GLOBAL IN (SELECT v FROM quillet_in_1)",
       {{"quillet_in_1", "v UInt16", "1\n2\n65535\n"}}},
      {"a name the query uses is passed over", "",
       "SELECT u AS quillet_in_1 FROM t WHERE i IN (1, 2, 3) -- quillet_in_2 in a comment is no name\n",
       "SELECT u AS quillet_in_1 FROM t WHERE i GLOBAL IN (SELECT v FROM quillet_in_2) -- quillet_in_2 in a comment "
       "is no name\n",
       {{"quillet_in_2", "v Int32", "1\n2\n3\n"}}},
      {"the URL's query, a line feed, then the body", "SELECT count() FROM t", "WHERE u IN (4, 5, 6) FORMAT TSV;",
       "SELECT count() FROM t\nWHERE u GLOBAL IN (SELECT v FROM quillet_in_1) FORMAT TSV;",
       {{"quillet_in_1", "v UInt64", "4\n5\n6\n"}}},
      {"HAVING, comments inside the list", "", "SELECT u FROM t GROUP BY u HAVING u IN (1, /* two */ 2, -- three\n 3)",
       "SELECT u FROM t GROUP BY u HAVING u GLOBAL IN (SELECT v FROM quillet_in_1)",
       {{"quillet_in_1", "v UInt64", "1\n2\n3\n"}}},
  };
  for (const auto& c : cases) expect_moved(c.url_query, c.body, c.query, c.moved, c.label);
}

TEST(ExternalData, NamesTheUrlUsesArePassedOver) {
  struct Case {
    const char* label;
    std::vector<std::string> url_parameters;
    const char* first_free;
  };
  // A number is taken if the bare name, or the name with _structure, _format or _types, is among
  // the URL's parameters. In the second case these take 1, 2 and 3, so the list gets 4. A name
  // without a number, such as quillet_in_x_structure, blocks nothing.
  const Case cases[] = {
      {"the client's own structure", {"database", "quillet_in_1_structure"}, "quillet_in_2"},
      {"format, types, the bare name", {"quillet_in_1_format", "quillet_in_2_types", "quillet_in_3"}, "quillet_in_4"},
      {"other parameters take nothing", {"user", "quillet_in_x_structure", "session_id"}, "quillet_in_1"},
  };
  for (const auto& c : cases) {
    const std::string name = c.first_free;
    expect_moved("", "SELECT * FROM t WHERE u IN (1, 2, 3)",
                 "SELECT * FROM t WHERE u GLOBAL IN (SELECT v FROM " + name + ")", {{name, "v UInt64", "1\n2\n3\n"}},
                 c.label, c.url_parameters);
  }
}

// Every byte of the query sent that the client wrote maps back to the same byte of the client's
// text (url `query`, a line feed, the body), and a byte of a table's read to its list's first byte.
TEST(ExternalData, TheQuerysDifferencesFromTheClientsTextAreRecorded) {
  struct Case {
    const char* url_query;
    const char* body;
  } cases[] = {
      {"", "SELECT * FROM t WHERE u IN (1, 2, 3) AND i GLOBAL NOT IN (4, 5, 6) ORDER BY"},
      {"SELECT * FROM t", "WHERE u IN (1, 2, 3)\n  AND s IN ('a', 'b', 'c') LIMIT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Describer describer;
    const auto rewrite = rewrite_for_upstream(c.url_query, c.body, 3, describer.function());
    ASSERT_TRUE(rewrite.has_value());
    // Offsets count in the joined text, line feed included; with no URL query the body stands
    // alone and no line feed is added.
    const std::string client = *c.url_query ? std::string(c.url_query) + "\n" + c.body : std::string(c.body);
    const std::string sent = parse_form(*rewrite).query;
    size_t matched = 0;
    for (size_t at = 0; at < sent.size(); ++at) {
      const size_t original = original_offset(rewrite->replacements, at);
      // Must hold before the client's text is indexed with the offset below.
      ASSERT_LT(original, client.size());
      // A byte that differs from the one it maps to can only be text put in by the rewrite. It has
      // to point at the list's parenthesis, or at the IN or NOT before which GLOBAL was added.
      const bool in_a_read = sent.compare(at, 1, client, original, 1) != 0;
      if (in_a_read) {
        EXPECT_TRUE(client[original] == '(' || client.compare(original, 2, "IN") == 0 ||
                    client.compare(original, 3, "NOT") == 0) << at;
      } else {
        ++matched;
      }
    }
    // Keeps the loop from passing on a mapping that sends nearly everything to a parenthesis. The
    // first query has 75 bytes, 57 of them outside its lists, and more than 37 must match.
    EXPECT_GT(matched, client.size() / 2);
    // The last word lies after all replacements, so its offset must undo their sum. In the first
    // query each list of 9 bytes becomes a read of 28 and one GLOBAL adds 7, so BY moves from 73
    // to 118 and has to map back to 73.
    const size_t stop = sent.rfind(' ') + 1;
    EXPECT_EQ(original_offset(rewrite->replacements, stop), client.rfind(' ') + 1);
  }
}

TEST(ExternalData, KeepsWhatWouldNotReturnTheSameRows) {
  struct Case {
    const char* label;
    const char* sql;
    const char* reason;  // part of the reason given; "" when the list is no candidate at all
  };
  // Most value cases hold two good items and one bad, because a single bad item has to keep the
  // whole list in the query: 256 does not fit UInt8, 2023 had no 29 February, and \x4 lacks its
  // second hex digit. The last cases have an empty reason, since tuples, expressions, short lists
  // and a column called in are no candidates to begin with.
  const Case cases[] = {
      {"INSERT, even with a SELECT", "INSERT INTO t SELECT * FROM t WHERE u IN (1, 2, 3)", "INSERT"},
      {"INSERT with data", "INSERT INTO t FORMAT TSV\n1\t2\n", ""},
      {"two statements", "SELECT * FROM t WHERE u IN (1, 2, 3); SELECT 1", "more than one statement"},
      {"not a SELECT", "ALTER TABLE t DELETE WHERE u IN (1, 2, 3)", "only a SELECT"},
      {"unreadable SQL", "SELECT * FROM t WHERE s IN ('a', 'b', 'c", "cannot be read"},
      {"a join", "SELECT * FROM t ANY LEFT JOIN t2 USING u WHERE u IN (1, 2, 3)", "joins"},
      {"tables joined by a comma, as the engine reads them", "SELECT * FROM t, t2 WHERE u IN (1, 2, 3)",
       "several tables"},
      {"a subquery", "SELECT * FROM t WHERE u IN (1, 2, 3) AND i IN (SELECT i FROM t2)", "subqueries"},
      {"a union", "SELECT u FROM t WHERE u IN (1, 2, 3) UNION ALL SELECT 1", "subqueries"},
      {"a table function", "SELECT * FROM numbers(10) WHERE number IN (1, 2, 3)", "table function"},
      {"no table", "SELECT 1 WHERE 1 IN (1, 2, 3)", "no table"},
      {"a lambda", "SELECT arrayFilter(u -> u IN (1, 2, 3), [1]) FROM t WHERE u IN (1, 2, 3)", "lambdas"},
      {"in the select list its text names the column", "SELECT u IN (1, 2, 3) FROM t", "result column"},
      {"an expression on the left", "SELECT * FROM t WHERE u + 1 IN (1, 2, 3)", "plain column"},
      {"a negated column", "SELECT * FROM t WHERE -i IN (1, 2, 3)", "plain column"},
      {"an alias shadows the column", "SELECT u + 1 AS u FROM t WHERE u IN (1, 2, 3)", "alias"},
      {"an alias without AS", "SELECT i + 1 i FROM t WHERE i IN (1, 2, 3)", "alias"},
      {"another table's column", "SELECT * FROM t WHERE x.u IN (1, 2, 3)", "another table"},
      {"an unknown column", "SELECT * FROM t WHERE nope IN (1, 2, 3)", "not a column"},
      {"an unknown table", "SELECT * FROM elsewhere WHERE u IN (1, 2, 3)", "not known"},
      {"a float column", "SELECT * FROM t WHERE f IN (1, 2, 3)", "converts literals"},
      {"a DateTime with its own time zone", "SELECT * FROM t WHERE dtz IN ('2024-01-01 00:00:00', "
       "'2024-01-01 00:00:01', '2024-01-01 00:00:02')", "converts literals"},
      {"beyond the column's range", "SELECT * FROM t WHERE u8 IN (1, 2, 256)", "outside"},
      {"below a signed range", "SELECT * FROM t WHERE i8 IN (1, 2, -129)", "outside"},
      {"negative against unsigned", "SELECT * FROM t WHERE u IN (1, 2, -1)", "negative"},
      {"octal", "SELECT * FROM t WHERE u IN (1, 2, 010)", "octal"},
      {"decimals", "SELECT * FROM t WHERE i IN (1, 2, 3.0)", "not integers"},
      {"strings against integers", "SELECT * FROM t WHERE u IN ('1', '2', '3')", "strings"},
      {"numbers against strings", "SELECT * FROM t WHERE s IN (1, 2, 3)", "numbers"},
      {"mixed kinds", "SELECT * FROM t WHERE s IN ('1', 2, 3)", "numbers"},
      {"NULL in NOT IN", "SELECT * FROM t WHERE nu NOT IN (1, 2, NULL)", "NOT IN"},
      {"NULL against a column never NULL", "SELECT * FROM t WHERE u IN (1, 2, NULL)", "never is"},
      {"only NULLs", "SELECT * FROM t WHERE nu IN (NULL, NULL, NULL)", "only NULLs"},
      {"no such day", "SELECT * FROM t WHERE d IN ('2024-01-01', '2024-01-02', '2023-02-29')", "date"},
      {"a date in another form", "SELECT * FROM t WHERE d IN ('2024-01-01', '2024-01-02', '2024-1-3')", "date"},
      {"a time near the epoch", "SELECT * FROM t WHERE dt IN ('2024-01-01 00:00:00', '2024-01-01 00:00:01', "
       "'1970-01-01 00:00:00')", "1971"},
      {"a time without seconds", "SELECT * FROM t WHERE dt IN ('2024-01-01 00:00:00', '2024-01-01 00:00:01', "
       "'2024-01-01 00:00')", "time"},
      {"an incomplete escape", "SELECT * FROM t WHERE s IN ('a', 'b', '\\x4')", "escape"},
      {"tuples", "SELECT * FROM t WHERE (u, i) IN ((1, 2), (3, 4), (5, 6))", ""},
      {"expressions as items", "SELECT * FROM t WHERE u IN (1, 2, 1 + 2)", ""},
      {"short lists", "SELECT * FROM t WHERE u IN (1, 2)", ""},
      {"a column named in", "SELECT * FROM t WHERE t.in (1, 2, 3)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Describer describer;
    const auto plan = plan_upstream_rewrite("", c.sql, 3, describer.function());
    EXPECT_FALSE(plan.rewrite.has_value());
    // With no candidate there is nothing to report and no cause to look the table up, so both
    // records must be empty. The message's front() is evaluated only when the check fails, when
    // kept has an entry.
    if (*c.reason == '\0') {
      EXPECT_TRUE(plan.kept.empty()) << plan.kept.front();
      EXPECT_TRUE(describer.asked.empty());
    } else {
      // Fatal, because the next check reads the first reason, which an empty vector does not have.
      ASSERT_FALSE(plan.kept.empty());
      EXPECT_NE(plan.kept.front().find(c.reason), std::string::npos) << plan.kept.front();
    }
  }
}

// One list failing must not hold back its neighbours. 300 is above UInt8's 255, so that list stays
// in the text with a reason, and it uses up no table name: the list after it gets quillet_in_2,
// not 3.
TEST(ExternalData, MovesTheListsThatQualifyAndReportsTheRest) {
  Describer describer;
  const auto plan = plan_upstream_rewrite(
      "", "SELECT * FROM t WHERE u IN (1, 2, 3) AND u8 IN (1, 2, 300) AND s IN ('a', 'b', 'c')", 3,
      describer.function());
  ASSERT_TRUE(plan.rewrite.has_value());
  const Form form = parse_form(*plan.rewrite);
  EXPECT_EQ(form.query,
            "SELECT * FROM t WHERE u GLOBAL IN (SELECT v FROM quillet_in_1) AND u8 IN (1, 2, 300) AND s GLOBAL IN "
            "(SELECT v FROM quillet_in_2)");
  EXPECT_EQ(form.tables.at("quillet_in_2"), "a\nb\nc\n");
  ASSERT_EQ(plan.kept.size(), 1u);
  EXPECT_NE(plan.kept.front().find("outside"), std::string::npos);
  EXPECT_EQ(describer.asked, std::vector<std::string>{"t"});
}

// Checks size and content, not time. Every item costs its digits and two characters in the list
// but only one line feed in the rows, so 200000 items save about 200000 bytes, far more than the
// form's own framing adds.
TEST(ExternalData, LargeListStaysLinear) {
  std::string sql = "SELECT count() FROM t WHERE u IN (";
  std::string rows;
  constexpr int kItems = 200000;
  for (int i = 0; i < kItems; ++i) {
    if (i > 0) sql += ", ";
    sql += std::to_string(i * 7);
    rows += std::to_string(i * 7);
    rows += '\n';
  }
  sql += ')';
  Describer describer;
  const auto rewrite = rewrite_for_upstream("", sql, 1000, describer.function());
  ASSERT_TRUE(rewrite.has_value());
  const Form form = parse_form(*rewrite);
  EXPECT_EQ(form.tables.at("quillet_in_1"), rows);
  // The form is about the size of the input: the rows are shorter than the list.
  EXPECT_LT(rewrite->body.size(), sql.size());
}

// Only the first two columns of a line count, and the escapes in both are undone. A missing or an
// empty type rejects the whole answer, which also turns away an error text, as it has no tab.
TEST(ExternalData, ParsesDescribe) {
  struct Case {
    const char* label;
    std::string_view tsv;
    std::optional<std::vector<std::pair<std::string, std::string>>> expected;
  };
  const Case cases[] = {
      {"as the server answers, escapes undone",
       "a b\tDateTime(\\'Europe/Moscow\\')\t\t\t\nc\tDecimal(10, 2)\tDEFAULT\tCAST(1, \\'Decimal(10, 2)\\')\t\n"
       "tab\\tname\tNullable(UInt64)\t\t\t\n",
       std::vector<std::pair<std::string, std::string>>{
           {"a b", "DateTime('Europe/Moscow')"}, {"c", "Decimal(10, 2)"}, {"tab\tname", "Nullable(UInt64)"}}},
      {"name and type only, no final line feed", "u\tUInt64",
       std::vector<std::pair<std::string, std::string>>{{"u", "UInt64"}}},
      {"empty", "", std::nullopt},
      {"no type", "u\n", std::nullopt},
      {"an empty type", "u\t\t\t\n", std::nullopt},
      {"an error text", "Code: 60, e.displayText() = DB::Exception: Table default.nosuch doesn't exist.", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto parsed = parse_describe(c.tsv);
    // Fatal on a mismatch, so the comparison below never reads an expected value that is not
    // there.
    ASSERT_EQ(parsed.has_value(), c.expected.has_value());
    if (parsed) {
      EXPECT_EQ(parsed->columns, *c.expected);
    }
  }
}

}  // namespace
}  // namespace quillet::server::proxy
