#include "rewrite/column_source.h"

namespace quillet::rewrite {
namespace {

// After these an operand starts.
constexpr KeywordSet kOperandOpeners{Keyword::Where, Keyword::Prewhere, Keyword::Having, Keyword::And, Keyword::Or,
                                     Keyword::Not,   Keyword::Select,   Keyword::When,   Keyword::Then, Keyword::Else,
                                     Keyword::On};
// What may stand between a column and its IN.
constexpr KeywordSet kBeforeIn{Keyword::Global, Keyword::Not, Keyword::In};
// Words that follow a table's name and are no alias of it.
constexpr KeywordSet kAfterTable{
    Keyword::Where, Keyword::Prewhere, Keyword::Final, Keyword::Sample, Keyword::Array,  Keyword::Left,
    Keyword::Right, Keyword::Inner,    Keyword::Full,  Keyword::Cross,  Keyword::Outer,  Keyword::Any,
    Keyword::All,   Keyword::Asof,     Keyword::Semi,  Keyword::Anti,   Keyword::Global, Keyword::Local,
    Keyword::Join,  Keyword::Paste,    Keyword::Using, Keyword::On,     Keyword::Group,  Keyword::Order,
    Keyword::Limit, Keyword::Having,   Keyword::Union, Keyword::Format, Keyword::Settings, Keyword::Into,
    Keyword::With};

bool is_name(const Token& token) { return token.kind == TokenKind::Word || token.kind == TokenKind::QuotedIdent; }

}  // namespace

void LeftColumn::see(const Token& token) {
  const bool opener = opens_operand_;
  // IN sits with the comparisons, which bind tighter than NOT, AND and OR and looser than
  // arithmetic: after these an operand starts, and a name right after one is the whole operand.
  opens_operand_ = token.kind == TokenKind::LParen || token.kind == TokenKind::Comma ||
                   kOperandOpeners.has(token.keyword);
  if (kBeforeIn.has(token.keyword) && ((name_live_ && !after_dot_) || operand_)) {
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
    name_live_ = opener && !token.is(Keyword::Null);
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

void ReadTable::see(const Token& token) {
  const bool word = token.kind == TokenKind::Word;
  if (token.is(Keyword::Join)) joins_ = true;
  if (token.is(Keyword::From)) {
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
      } else if (token.is(Keyword::As)) {
        state_ = State::Alias;
      } else if (token.kind == TokenKind::QuotedIdent ||
                 (word && !kAfterTable.has(token.keyword))) {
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
