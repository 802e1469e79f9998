#include "rewrite/conjuncts.h"

#include <utility>

namespace quillet::rewrite {
namespace {

// Keywords after which the WHERE clause of a query level is over.
bool ends_filter(std::string_view word) {
  for (const auto keyword : {"GROUP", "ORDER", "HAVING", "LIMIT", "OFFSET", "FETCH", "UNION", "INTERSECT", "EXCEPT",
                             "RETURNING", "WINDOW", "FOR", "ON", "SETTINGS", "FORMAT"}) {
    if (is_keyword(word, keyword)) return true;
  }
  return false;
}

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

void ConjunctTracker::see(const Token& token, std::string_view sql) {
  const auto text = token.text(sql);
  const bool word = token.kind == TokenKind::Word;
  auto previous_is = [&](std::string_view keyword) {
    return have_previous_ && previous_.kind == TokenKind::Word && is_keyword(previous_text_, keyword);
  };
  // Whether the previous token leaves us at the start of an operand of AND, OR or NOT.
  const bool operand_start = !have_previous_ || previous_.kind == TokenKind::LParen || previous_is("WHERE") ||
                             previous_is("AND") || previous_is("OR") || previous_is("NOT");

  Level& level = levels_.back();
  if (level.fresh) {
    level.fresh = false;
    if (word && (is_keyword(text, "SELECT") || is_keyword(text, "WITH") || is_keyword(text, "VALUES"))) {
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
    if (is_keyword(text, "CONFLICT")) {
      level.upsert = true;
    } else if (is_keyword(text, "WHERE") && !level.upsert) {
      clear_pending(false);
      level.filter = true;
      level.tainted = level.negating = false;
      level.cases = 0;
    } else if (is_keyword(text, "OR")) {
      if (level.filter) {
        level.tainted = true;
        clear_pending(true);
      }
      level.negating = false;
    } else if (is_keyword(text, "AND")) {
      level.negating = false;
    } else if (is_keyword(text, "NOT")) {
      if (operand_start) level.negating = true;
    } else if (is_keyword(text, "CASE")) {
      ++level.cases;
    } else if (is_keyword(text, "END")) {
      if (level.cases > 0) --level.cases;
    } else if (level.filter && !level.grouping && ends_filter(text)) {
      clear_pending(false);
      level.filter = false;
    }
  }
  previous_ = token;
  previous_text_ = text;
  have_previous_ = true;
}

}  // namespace quillet::rewrite
