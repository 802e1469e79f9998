/*
 * Gathers facts about a SELECT one token at a time: running counts, flags that stay set once
 * raised, the current top-level clause and a set of possible alias names. Tokens must come in
 * source order, since the nesting depth and the alias test both rest on what came before. The
 * alias test leans toward adding names: even a keyword that follows an expression goes in.
 */
#include "rewrite/statement_shape.h"

#include "rewrite/unquote.h"

namespace quillet::rewrite {
namespace {

// Words after which the next word is an operand, not an alias of what precedes it.
constexpr KeywordSet kIntroducesOperand{
    Keyword::Select, Keyword::Distinct, Keyword::From,  Keyword::Where,    Keyword::Prewhere, Keyword::Having,
    Keyword::And,    Keyword::Or,       Keyword::Not,   Keyword::By,       Keyword::On,       Keyword::Using,
    Keyword::When,   Keyword::Then,     Keyword::Else,  Keyword::Case,     Keyword::In,       Keyword::Global,
    Keyword::Is,     Keyword::Like,     Keyword::Ilike, Keyword::Between,  Keyword::With,     Keyword::Limit,
    Keyword::Offset, Keyword::All,      Keyword::Any,   Keyword::Interval, Keyword::Join};

// Where a top-level word starts a clause: a filter, or any other.
constexpr KeywordSet kFilterClauses{Keyword::Where, Keyword::Prewhere, Keyword::Having};
constexpr KeywordSet kOtherClauses{Keyword::Select, Keyword::From,  Keyword::Group,  Keyword::Order, Keyword::Limit,
                                   Keyword::Settings, Keyword::Format, Keyword::With, Keyword::Union, Keyword::Sample,
                                   Keyword::Final,  Keyword::Array, Keyword::Join,   Keyword::Into};

bool is_name(const Token& token) { return token.kind == TokenKind::Word || token.kind == TokenKind::QuotedIdent; }

}  // namespace

void StatementShape::see(const Token& token) {
  if (token.kind == TokenKind::LParen) ++depth_;
  // A stray `)` leaves the depth at 0; an unsigned count wrapped below it would make top-level
  // clauses look nested.
  if (token.kind == TokenKind::RParen && depth_ > 0) --depth_;
  // The lexer reads `->` as two operators.
  if (token.kind == TokenKind::Operator && token.text(sql_) == "-" && token.end < sql_.size() &&
      sql_[token.end] == '>') {
    lambdas_ = true;
  }
  if (token.kind == TokenKind::Word) {
    if (token.is(Keyword::Select)) ++selects_;
    if (token.is(Keyword::Union)) unions_ = true;
    if (token.is(Keyword::Join)) joins_ = true;
    if (token.is(Keyword::From)) {
      ++froms_;
      if (depth_ > 0) from_nested_ = true;
    }
    // In `WHERE x IN (SELECT y FROM t)` the nested SELECT and FROM are counted above, yet the
    // clause stays Filter.
    if (depth_ == 0) {
      if (kFilterClauses.has(token.keyword)) {
        clause_ = Clause::Filter;
      } else if (kOtherClauses.has(token.keyword)) {
        clause_ = Clause::Other;
      }
    }
  }
  // A name right after an expression or AS may be an alias.
  if (is_name(token) && have_previous_) {
    const Token& before = previous_;
    // In `SELECT a + 1 AS b FROM t`, b qualifies through AS, while a follows SELECT and t follows
    // FROM, so neither does.
    const bool alias = before.kind == TokenKind::RParen || before.kind == TokenKind::Number ||
                       (before.kind == TokenKind::Operator && before.text(sql_) == "]") ||
                       before.kind == TokenKind::String || before.kind == TokenKind::QuotedIdent ||
                       (before.kind == TokenKind::Word &&
                        (before.is(Keyword::As) || !kIntroducesOperand.has(before.keyword)));
    if (alias) {
      // Stored without quotes, so a quoted alias and a bare one compare equal; an escape cut short
      // records nothing.
      if (auto name = identifier_name(sql_, token)) aliases_.insert(std::move(*name));
    }
  }
  previous_ = token;
  have_previous_ = true;
}

}  // namespace quillet::rewrite
