#include "rewrite/column_source.h"

#include <initializer_list>

namespace quillet::rewrite {
namespace {

bool is_any(std::string_view text, std::initializer_list<std::string_view> keywords) {
  for (const auto keyword : keywords) {
    if (is_keyword(text, keyword)) return true;
  }
  return false;
}

bool is_name(const Token& token) { return token.kind == TokenKind::Word || token.kind == TokenKind::QuotedIdent; }

}  // namespace

void LeftColumn::see(const Token& token, std::string_view sql) {
  const bool opener = opens_operand_;
  const bool word = token.kind == TokenKind::Word;
  const auto text = token.text(sql);
  // IN sits with the comparisons, which bind tighter than NOT, AND and OR and looser than
  // arithmetic: after these an operand starts, and a name right after one is the whole operand.
  opens_operand_ = token.kind == TokenKind::LParen || token.kind == TokenKind::Comma ||
                   (word && is_any(text, {"WHERE", "PREWHERE", "HAVING", "AND", "OR", "NOT", "SELECT", "WHEN",
                                          "THEN", "ELSE", "ON"}));
  if (word && is_any(text, {"GLOBAL", "NOT", "IN"}) && ((name_live_ && !after_dot_) || operand_)) {
    if (name_live_) {
      operand_ = true;
      operand_span_ = name_;
    }
    name_live_ = false;
    return;
  }
  operand_ = false;
  if (is_name(token)) {
    if (name_live_ && after_dot_) {
      name_.end = token.end;
      after_dot_ = false;
      return;
    }
    name_live_ = opener && !(word && is_keyword(text, "NULL"));
    name_ = {token.begin, token.end};
    after_dot_ = false;
    return;
  }
  if (token.kind == TokenKind::Dot && name_live_ && !after_dot_) {
    after_dot_ = true;
    return;
  }
  name_live_ = false;
  after_dot_ = false;
}

std::optional<Span> LeftColumn::column() const {
  if (!operand_) return std::nullopt;
  return operand_span_;
}

void ReadTable::see(const Token& token, std::string_view sql) {
  const bool word = token.kind == TokenKind::Word;
  const auto text = token.text(sql);
  if (word && is_keyword(text, "JOIN")) joins_ = true;
  if (word && is_keyword(text, "FROM")) {
    ++froms_;
    state_ = froms_ == 1 ? State::Name : State::Outside;
    return;
  }
  switch (state_) {
    case State::Outside: return;
    case State::Name:
      plain_ = is_name(token);
      table_ = {token.begin, token.end};
      state_ = plain_ ? State::AfterName : State::Outside;
      return;
    case State::NamePart:
    case State::Alias:
      if (is_name(token)) {
        table_.end = token.end;
        state_ = state_ == State::NamePart ? State::AfterName : State::AfterAlias;
      } else {
        plain_ = false;
        state_ = State::Outside;
      }
      return;
    case State::AfterName:
      if (token.kind == TokenKind::Dot && !qualified_) {
        qualified_ = true;
        state_ = State::NamePart;
      } else if (token.kind == TokenKind::Dot || token.kind == TokenKind::LParen || token.kind == TokenKind::Comma) {
        plain_ = false;  // a table function, or a second table after a comma
        state_ = State::Outside;
      } else if (word && is_keyword(text, "AS")) {
        state_ = State::Alias;
      } else if (token.kind == TokenKind::QuotedIdent ||
                 (word && !is_any(text, {"WHERE", "PREWHERE", "FINAL", "SAMPLE", "ARRAY", "LEFT", "RIGHT", "INNER",
                                         "FULL", "CROSS", "OUTER", "ANY", "ALL", "ASOF", "SEMI", "ANTI", "GLOBAL",
                                         "LOCAL", "JOIN", "PASTE", "USING", "ON", "GROUP", "ORDER", "LIMIT", "HAVING",
                                         "UNION", "FORMAT", "SETTINGS", "INTO", "WITH"}))) {
        table_.end = token.end;  // an alias without AS
        state_ = State::AfterAlias;
      } else {
        state_ = State::Outside;
      }
      return;
    case State::AfterAlias:
      if (token.kind == TokenKind::Comma) plain_ = false;
      state_ = State::Outside;
      return;
  }
}

std::optional<Span> ReadTable::only_table() const {
  if (froms_ != 1 || !plain_ || joins_) return std::nullopt;
  return table_;
}

}  // namespace quillet::rewrite
