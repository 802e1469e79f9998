#pragma once

// The reading of a ClickHouse request's SQL for the proxy, which moves long literal IN lists into
// external data (tables the request carries beside its query; the writer is the proxy's). It is a
// consumer of the statement pass, as the IN-list rule is: the same lexer and keyword table, the
// same literal lists, left columns and table read. StatementShape adds what the proxy must know
// before it can name a column's type, which the server is asked for.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "rewrite/dialect.h"
#include "rewrite/lexer.h"
#include "rewrite/literal_list.h"

namespace quillet::rewrite {

// The one table the statement reads, as the server is asked for its columns.
struct ExternalTableSource {
  // Its names as written, joined by a dot without what lay between them: `t`, `db.t`, "`my t`".
  std::string describe_as;
  std::string name;  // the table's own name, quotes and escapes undone
  std::optional<std::string> alias;
};

// A literal IN list of at least the threshold's items.
struct ExternalList {
  size_t operator_begin = 0;  // the IN, or the NOT before it
  size_t list_begin = 0;      // its opening parenthesis
  size_t list_end = 0;        // just past its closing parenthesis
  bool global = false;
  bool negated = false;
  ListSummary summary;
  std::string column;  // the left side's column, quotes and escapes undone; set unless refused
  // Why the list stays as written whatever its column's type (the statement, its place, its left
  // side), or nullptr. Holds no SQL of the request.
  const char* refused = nullptr;
};

struct ExternalTablesReading {
  // Why nothing of the request is moved, said before any list is looked at (the SQL cannot be
  // read, several statements, not a SELECT), or "": then `lists` says it.
  std::string request_refused;
  std::optional<ExternalTableSource> table;  // set when some list is not refused
  std::vector<ExternalList> lists;           // in the order of the text
  // Lower-cased names of the input that start with "quillet_" (see Script::reserved_names).
  std::unordered_set<std::string> reserved_names;
  Dialect dialect{};
  uint64_t tokens = 0;  // tokens read, to show that the work is linear in the input
};

// Reads `sql` (one ClickHouse statement) for its literal IN lists of at least
// in_list_threshold(min_in_list_items) items. Only a single SELECT (or WITH ... SELECT) reading
// one table, without subqueries, joins, unions or lambdas, can have a list moved, and only one in
// WHERE, PREWHERE or HAVING whose left side is a plain column of that table (not an alias of an
// expression): anything else could make the server return other rows. Reads each token at most
// twice (see StatementPass), once more those of a list's left side and of the table's name, and
// the whole text once more only when it mentions a name like the generated ones.
ExternalTablesReading read_external_tables(std::string_view sql, Dialect dialect, uint64_t min_in_list_items);

// Hands each item of a list of the reading to on_item (a ListItem: its text, sign included, and
// whether it is NULL), in order, and returns the tokens read.
template <class OnItem>
uint64_t read_list_items(std::string_view sql, const ExternalTablesReading& reading, const ExternalList& list,
                         OnItem&& on_item) {
  Lexer lexer(sql, reading.dialect, list.list_begin + 1, list.list_end);
  scan_list(lexer, sql, on_item);
  return lexer.tokens_read();
}

}  // namespace quillet::rewrite
