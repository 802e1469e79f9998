#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "rewrite/lexer.h"

namespace quillet::rewrite {

// A stretch of the statement's text.
struct Span {
  size_t begin = 0;
  size_t end = 0;
};

// ClickHouse compares IN over a subquery only with a column of exactly the left side's type,
// which the rewrite cannot know: it lets the server copy it from the column itself. These follow
// a statement's tokens to find that column and the table it belongs to.

// The plain column, qualified or not, right before `[GLOBAL] [NOT] IN`, when it stands where a
// comparison's operand starts (after WHERE, AND, OR, NOT, a parenthesis, a comma...). Anything
// else before it (an operator, a function call, an index, an alias) makes the left side an
// expression whose type only the server knows.
class LeftColumn {
 public:
  void see(const Token& token);
  // The column before the IN just seen, if the left side is one.
  std::optional<Span> column() const;

 private:
  bool opens_operand_ = true;  // the last token lets an operand start after it
  bool name_live_ = false;     // the last tokens are a name that started where an operand may
  bool after_dot_ = false;     // ... and end in a dot
  Span name_;
  bool operand_ = false;       // a live name followed only by GLOBAL, NOT and IN
  Span operand_span_;
};

// The one table a statement reads: its single FROM names a table (`t`, `db.t`, with or without
// an alias), not a subquery or table function, and nothing joins another to it.
class ReadTable {
 public:
  void see(const Token& token);
  // The table as written after FROM, its alias included, or nullopt when the statement reads
  // none or several.
  std::optional<Span> only_table() const;

 private:
  enum class State { Outside, Name, AfterName, NamePart, Alias, AfterAlias };
  State state_ = State::Outside;
  size_t froms_ = 0;
  bool joins_ = false;
  bool plain_ = false;
  bool qualified_ = false;
  Span table_;
};

}  // namespace quillet::rewrite
