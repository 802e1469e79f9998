#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "rewrite/dialect.h"
#include "rewrite/lexer.h"

namespace quillet::rewrite {

// A parenthesised group at the top level of a statement, '(' to ')' inclusive.
struct Group {
  size_t begin;
  size_t end;
};

// One statement of a script, as offsets into it.
struct StatementSpan {
  size_t begin;       // first token, comments before the statement included
  size_t code_begin;  // first token that is not a comment
  size_t end;         // end of the last token before the terminating semicolon
  bool ends_in_line_comment = false;
  bool has_data = false;  // ClickHouse INSERT ... FORMAT with its data inline: never rewritten
  bool has_in_list = false;  // somewhere an IN is followed by a parenthesis
  // The closed top-level groups of an INSERT (or SQLite REPLACE) as [groups_begin, groups_end)
  // of Script::groups: its VALUES rows among them, found here so that splitting the statement
  // need not read every row's tokens a second time.
  size_t groups_begin = 0;
  size_t groups_end = 0;
  bool has_case = false;  // somewhere a CASE keyword
};

struct Script {
  std::vector<StatementSpan> statements;
  // Lower-cased identifiers of the input that start with "quillet_", so that generated names
  // can keep clear of them.
  std::unordered_set<std::string> reserved_names;
  // Millions for a large INSERT: a deque grows without moving what it holds.
  std::deque<Group> groups;
  uint64_t tokens_read = 0;  // by the one pass that found all this
};

// Splits on semicolons outside parentheses and outside the BEGIN ... END body of a CREATE
// statement (triggers, SQL-bodied functions). Statements that hold only comments are dropped.
std::expected<Script, LexError> split_script(std::string_view sql, Dialect dialect);

// Statements a temporary table can serve, by their first token. Elsewhere (a view, a CHECK
// constraint, a function body) the table would be gone, or not allowed, when the statement's
// expressions are evaluated.
bool may_use_temp_table(const Token& first);

// The statement as it stands in the input; one that ends in a line comment gets a line break
// so that a terminator after it is not swallowed.
std::string statement_text(std::string_view sql, const StatementSpan& span);

}  // namespace quillet::rewrite
