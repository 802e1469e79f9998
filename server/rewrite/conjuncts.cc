#include "rewrite/conjuncts.h"

#include <utility>

namespace quillet::rewrite {
namespace {

// Keywords after which the WHERE clause of a query level is over.
constexpr KeywordSet kEndsFilter{Keyword::Group,     Keyword::Order,  Keyword::Having, Keyword::Limit,
                                 Keyword::Offset,    Keyword::Fetch,  Keyword::Union,  Keyword::Intersect,
                                 Keyword::Except,    Keyword::Returning, Keyword::Window, Keyword::For,
                                 Keyword::On,        Keyword::Settings,  Keyword::Format};
// What opens a subquery as the first word inside a parenthesis.
constexpr KeywordSet kQueryStart{Keyword::Select, Keyword::With, Keyword::Values};

}  // namespace

ConjunctTracker::ConjunctTracker() : levels_(1) { levels_[0].fresh = false; }

bool ConjunctTracker::conjunct() const {
  const auto& level = levels_.back();
  return level.filter && !level.tainted && !level.negating && level.cases == 0;
}

void ConjunctTracker::add(size_t id) { pending_.push_back(id); }

std::vector<size_t> ConjunctTracker::take_dropped() { return std::exchange(dropped_, {}); }

void ConjunctTracker::clear_pending(bool dropped) {
  const auto begin = pending_.begin() + static_cast<std::ptrdiff_t>(levels_.back().pending_begin);
  if (dropped) dropped_.insert(dropped_.end(), begin, pending_.end());
  pending_.erase(begin, pending_.end());
}

void ConjunctTracker::see(const Token& token) {
  const bool word = token.kind == TokenKind::Word;
  // Whether the previous token leaves us at the start of an operand of AND, OR or NOT.
  constexpr KeywordSet kOperandStart{Keyword::Where, Keyword::And, Keyword::Or, Keyword::Not};
  const bool operand_start =
      !have_previous_ || previous_.kind == TokenKind::LParen || kOperandStart.has(previous_.keyword);

  Level& level = levels_.back();
  if (level.fresh) {
    level.fresh = false;
    if (kQueryStart.has(token.keyword)) {
      // A subquery: a query level of its own, whatever surrounds it.
      clear_pending(false);
      level = Level{.fresh = false, .pending_begin = level.pending_begin};
    }
  }

  if (token.kind == TokenKind::LParen) {
    Level child;
    child.pending_begin = pending_.size();
    if (operand_start && conjunct()) {
      child.filter = true;
      child.grouping = true;
    }
    levels_.push_back(std::move(child));
  } else if (token.kind == TokenKind::RParen) {
    if (levels_.size() > 1) {
      // A grouping parenthesis leaves its pending predicates to the level around it.
      if (!levels_.back().grouping) clear_pending(false);
      levels_.pop_back();
    }
  } else if (word) {
    const Keyword keyword = token.keyword;
    if (keyword == Keyword::Conflict) {
      level.upsert = true;
    } else if (keyword == Keyword::Where && !level.upsert) {
      clear_pending(false);
      level.filter = true;
      level.tainted = level.negating = false;
      level.cases = 0;
    } else if (keyword == Keyword::Or) {
      if (level.filter) {
        level.tainted = true;
        clear_pending(true);
      }
      level.negating = false;
    } else if (keyword == Keyword::And) {
      level.negating = false;
    } else if (keyword == Keyword::Not) {
      if (operand_start) level.negating = true;
    } else if (keyword == Keyword::Case) {
      ++level.cases;
    } else if (keyword == Keyword::End) {
      if (level.cases > 0) --level.cases;
    } else if (level.filter && !level.grouping && kEndsFilter.has(keyword)) {
      clear_pending(false);
      level.filter = false;
    }
  }
  previous_ = token;
  have_previous_ = true;
}

}  // namespace quillet::rewrite
