#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "rewrite/lexer.h"

namespace quillet::rewrite {

// Follows a statement's tokens to tell which predicates are plain conjuncts of a WHERE clause,
// the ones PostgreSQL turns into a semi-join when they are IN over a subquery. Anywhere else
// (under OR, NOT or CASE, in a select list, a SET or a function's arguments) such an IN runs as
// a subplan, hashed only while it fits work_mem.
class ConjunctTracker {
 public:
  ConjunctTracker();

  void see(const Token& token);
  // Whether a predicate starting here would be a plain conjunct.
  bool conjunct() const;
  // Registers a predicate at the current place. It stays pending while an OR may still turn up
  // beside it; take_dropped() hands back those where one did.
  void add(size_t id);
  std::vector<size_t> take_dropped();
  bool has_dropped() const { return !dropped_.empty(); }

 private:
  struct Level {
    bool filter = false;    // within WHERE, where AND joins conjuncts
    bool grouping = false;  // a parenthesis that only groups: its pending predicates go up on close
    bool tainted = false;   // an OR at this level
    bool negating = false;  // a prefix NOT, up to the next AND or OR
    bool fresh = true;      // nothing seen since the parenthesis opened
    bool upsert = false;    // past ON CONFLICT, whose WHERE clauses are index predicates and update filters
    size_t cases = 0;       // open CASE ... END
    size_t pending_begin = 0;  // its pending predicates: pending_ from here to the next level's
  };

  // Clears the innermost level's pending predicates; `dropped` also hands them back.
  void clear_pending(bool dropped);

  std::vector<Level> levels_;
  // The pending predicates of all open levels, outermost first. Only the innermost level
  // changes, so each level's are a stretch of one vector, and a grouping parenthesis hands its
  // own up by closing, without copying them: deep groups cost no more than shallow ones.
  std::vector<size_t> pending_;
  std::vector<size_t> dropped_;
  Token previous_{};
  bool have_previous_ = false;
};

}  // namespace quillet::rewrite
