#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>

#include "rewrite/lexer.h"

namespace quillet::rewrite {

// Follows a ClickHouse SELECT's tokens for what decides whether a name in it can be known as a
// column of the one table it reads: how many SELECTs and FROMs it holds, a FROM inside
// parentheses, a JOIN or a UNION, a lambda (whose parameters hide columns), the clause at the top level, and the names
// that may be aliases of expressions (which the server puts before a column of the same name).
// It sees the tokens outside literal lists, each list's parentheses included.
class StatementShape {
 public:
  explicit StatementShape(std::string_view sql) : sql_(sql) {}

  void see(const Token& token);

  size_t selects() const { return selects_; }
  size_t froms() const { return froms_; }
  bool from_nested() const { return from_nested_; }
  bool joins() const { return joins_; }
  bool unions() const { return unions_; }
  bool lambdas() const { return lambdas_; }
  // The top-level clause now is WHERE, PREWHERE or HAVING: one that filters rows. Elsewhere (a
  // select list, ORDER BY) the text of an expression names a result column.
  bool in_filter() const { return clause_ == Clause::Filter; }
  const std::unordered_set<std::string>& aliases() const { return aliases_; }

 private:
  enum class Clause { None, Filter, Other };

  std::string_view sql_;
  size_t depth_ = 0;
  Clause clause_ = Clause::None;
  size_t selects_ = 0;
  size_t froms_ = 0;
  bool from_nested_ = false;
  bool joins_ = false;
  bool unions_ = false;
  bool lambdas_ = false;
  std::unordered_set<std::string> aliases_;
  Token previous_{};
  bool have_previous_ = false;
};

}  // namespace quillet::rewrite
