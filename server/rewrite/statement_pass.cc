/*
 * Drives a script through one lexer and turns its tokens into statement spans and consumer events.
 * next() shows each token first to the StatementScanner, which decides where a statement ends, and
 * then to the Reader, which follows the statement's depth and trackers and calls the consumers.
 * Both may move the shared lexer, the scanner over inline data and the Reader over literal lists,
 * so each has to be told what the other consumed. read_again() runs a separate Reader and Lexer
 * over one statement, and current_ names the Reader that add_predicate() and read_table() act on.
 */
#include "rewrite/statement_pass.h"

#include <utility>

namespace quillet::rewrite {

// One statement's reading: the trackers, the depth, and the literal lists, with the events they
// make sent to the consumers.
class StatementPass::Reader {
 public:
  // Subscriptions are asked for once and sorted into lists here, so a consumer that changes its
  // answer later is not heard until a new Reader is built. The pointers are kept, so consumers
  // must outlive the Reader.
  Reader(std::string_view sql, Needs needs, std::span<PassConsumer* const> consumers, Locator& locator)
      : sql_(sql), needs_(needs), locator_(locator) {
    for (auto* consumer : consumers) {
      const auto wants = consumer->subscription();
      all_.push_back(consumer);
      if (wants.tokens) tokens_.push_back(consumer);
      if (wants.top_level) top_level_.push_back(consumer);
      if (wants.lists) lists_.push_back(consumer);
    }
  }

  // One Reader serves all statements of a script, so whatever a statement leaves behind has to be
  // cleared here, before the consumers hear of the new one. items_ and streamed_ are cleared for
  // each list instead.
  void begin(const Token& first, bool second_reading) {
    window_ = {};
    left_ = {};
    table_ = {};
    if (needs_.conjuncts) conjuncts_ = ConjunctTracker();
    predicates_.clear();
    open_.clear();
    depth_ = 0;
    done_ = false;
    for (auto* consumer : all_) consumer->statement_begin(first, second_reading);
  }

  // What the reading of one token left for the pass to do.
  struct Step {
    bool list_closed = false;   // a literal list was read up to this closing parenthesis
    size_t list_end = 0;
    bool ran_to_end = false;    // a literal list was never closed: nothing more is sent
    size_t list_begin = 0;
  };

  Step see(const Token& token, Lexer& lexer) {
    Step step;
    if (done_) return step;
    // The window does not hold this parenthesis yet, so index 0 is the token before it. The dot
    // test keeps out `t.in (`, where IN is a name.
    const bool list_start = !lists_.empty() && token.kind == TokenKind::LParen && window_.is_word(0, Keyword::In) &&
                            !window_.is(1, TokenKind::Dot);
    if (!list_start) {
      track(token);
      return step;
    }
    ListOpen open;
    open.negated = window_.is_word(1, Keyword::Not);
    // Reading backwards from the parenthesis, `x GLOBAL NOT IN (` has IN at 0, NOT at 1 and GLOBAL
    // at 2. operator_begin is then the NOT, so GLOBAL lies before the operator's span.
    open.global = open.negated ? window_.is_word(2, Keyword::Global) : window_.is_word(1, Keyword::Global);
    open.operator_begin = window_.at(open.negated ? 1 : 0)->begin;
    open.list_begin = token.begin;
    // The left column and the conjunct state must be taken before track() feeds the parenthesis to
    // the trackers, which then describe the inside of the list.
    open.left = left_.column();
    open.conjunct = needs_.conjuncts && conjuncts_.conjunct();
    open.where = locator_.at(open.operator_begin);
    track(token);

    streamed_.clear();
    bool keep = false;
    for (auto* consumer : lists_) {
      switch (consumer->list_open(open)) {
        case ItemsWanted::None: break;
        case ItemsWanted::Streamed: streamed_.push_back(consumer); break;
        case ItemsWanted::Kept: keep = true; break;
      }
    }
    items_.clear();
    // scan_list() takes the items straight from the lexer, so they do not pass through track().
    // One copy in items_ serves every consumer that asked for Kept.
    const auto list = scan_list(lexer, sql_, [&](const ListItem& item) {
      if (keep) items_.push_back(item);
      for (auto* consumer : streamed_) consumer->list_item(item);
    });
    if (list.stopped) {
      // Not a literal list: its tokens are read on as the statement's, nested lists included,
      // and it is closed once its own parenthesis shows how many items it has.
      lexer.seek(list.resume);
      // depth_ already counts this list's parenthesis. The items ended before the stop seed the
      // count: `(b, z IN (3), 4)` starts at 0, its two commas make 2, and the closing parenthesis
      // adds the last for 3. A subquery is not pushed and so gets no list_closed().
      if (!list.subquery) open_.push_back({depth_, list.items, open});
      return step;
    }
    // No list_closed() follows for this list, but statement_end() is still sent.
    if (!list.closed) {
      // Up to the end of the statement there is nothing but literals and commas left to read.
      done_ = true;
      step.ran_to_end = true;
      step.list_begin = token.begin;
      return step;
    }
    // The list's own items are of no concern to what follows it.
    track(Token{TokenKind::RParen, LiteralDetail::None, Keyword::None, list.end - 1, list.end});
    step.list_closed = true;
    step.list_end = list.end;
    // This event comes after the closing parenthesis went out through track(), whereas a list read
    // token by token is closed before its parenthesis is sent.
    ListClosed closed{open, list, keep ? std::span<const ListItem>(items_) : std::span<const ListItem>(), true, false};
    // All consumers get the same object in subscription order, which is how `taken`, set by one,
    // reaches those after it.
    for (auto* consumer : lists_) consumer->list_closed(closed);
    return step;
  }

  void end(const StatementSpan& span) {
    for (auto* consumer : all_) consumer->statement_end(span);
  }

  // The tracker is given the index the predicate is about to have in predicates_, so that
  // send_dropped() can find its owner again. The two calls must stay in this order.
  void add_predicate(PassConsumer& consumer, size_t id) {
    if (!needs_.conjuncts) return;
    conjuncts_.add(predicates_.size());
    predicates_.push_back({&consumer, id});
  }

  std::optional<Span> read_table() const { return needs_.read_table ? table_.only_table() : std::nullopt; }

 private:
  struct OpenList {
    size_t depth;    // the statement's parenthesis depth inside it
    uint64_t items;  // items ended so far
    ListOpen open;
  };

  struct Predicate {
    PassConsumer* consumer;
    size_t id;
  };

  // Every token of the statement outside the literal lists passes here once, in order.
  void track(const Token& t) {
    // The trackers see the token before any consumer does, so a consumer that calls back into the
    // pass gets answers that include it.
    window_.push(t);
    left_.see(t);
    if (needs_.read_table) table_.see(t);
    if (needs_.conjuncts) {
      conjuncts_.see(t);
      auto dropped = conjuncts_.take_dropped();
      if (!dropped.empty()) send_dropped(dropped, t.begin);
    }
    for (auto* consumer : tokens_) consumer->token(t);
    if (t.kind == TokenKind::LParen) {
      // An opening parenthesis is sent before the depth rises and its partner after the depth
      // falls, so top_level() gets both ends of an outer group and nothing between them.
      if (depth_ == 0) send_top_level(t);
      ++depth_;
    } else if (t.kind == TokenKind::RParen && depth_ > 0) {
      // Compared before the decrement, because the stored depth is the one inside the list. The
      // entry is copied before the pop since ListClosed holds a reference to its ListOpen.
      if (!open_.empty() && open_.back().depth == depth_) {
        const OpenList list = open_.back();
        open_.pop_back();
        ListSummary summary;
        summary.closed = true;
        summary.all_literal = false;
        summary.items = list.items + 1;
        summary.end = t.end;
        ListClosed closed{list.open, summary, {}, false, false};
        for (auto* consumer : lists_) consumer->list_closed(closed);
      }
      if (--depth_ == 0) send_top_level(t);
    } else {
      // Commas of a nested call are deeper and do not count. A closing parenthesis with no partner
      // also comes this way and leaves depth_ at 0.
      if (t.kind == TokenKind::Comma && !open_.empty() && open_.back().depth == depth_) ++open_.back().items;
      if (depth_ == 0) send_top_level(t);
    }
  }

  void send_top_level(const Token& t) {
    for (auto* consumer : top_level_) consumer->top_level(t);
  }

  // Each consumer gets its own ids in one call. The span points into ids_, which is reused, so it
  // is valid during the call only.
  void send_dropped(const std::vector<size_t>& dropped, size_t at) {
    for (auto* consumer : all_) {
      ids_.clear();
      for (const size_t index : dropped) {
        if (predicates_[index].consumer == consumer) ids_.push_back(predicates_[index].id);
      }
      if (!ids_.empty()) consumer->predicates_dropped(ids_, at);
    }
  }

  std::string_view sql_;
  Needs needs_;
  Locator& locator_;
  std::vector<PassConsumer*> all_;
  std::vector<PassConsumer*> tokens_;
  std::vector<PassConsumer*> top_level_;
  std::vector<PassConsumer*> lists_;
  std::vector<PassConsumer*> streamed_;

  TokenWindow window_;
  LeftColumn left_;
  ReadTable table_;
  ConjunctTracker conjuncts_;
  std::vector<Predicate> predicates_;
  std::vector<size_t> ids_;
  std::vector<OpenList> open_;  // lists that are not all literals, still open
  std::vector<ListItem> items_;
  size_t depth_ = 0;
  bool done_ = false;
};

StatementPass::StatementPass(std::string_view sql, Dialect dialect, Needs needs)
    : sql_(sql),
      dialect_(dialect),
      profile_(profile_for(dialect)),
      needs_(needs),
      lexer_(sql, dialect),
      locator_(sql),
      locator_at_start_(sql),
      scanner_(std::make_unique<StatementScanner>(sql, profile_, script_, false)) {}

// Defined here because the header only declares Reader, and unique_ptr needs the complete type to
// delete it.
StatementPass::~StatementPass() = default;

// The Reader copied the consumer list when it was built, so it is dropped and next() builds
// another. Call this between next() calls, not from an event, which that Reader would be sending.
void StatementPass::subscribe(PassConsumer& consumer) {
  consumers_.push_back(&consumer);
  reader_.reset();
}

std::optional<StatementSpan> StatementPass::next() {
  if (!reader_) reader_ = std::make_unique<Reader>(sql_, needs_, consumers_, locator_);
  current_ = reader_.get();
  // The span is copied out and the list emptied before statement_end() runs, so script_ is ready
  // for the next statement.
  auto ended = [&]() -> std::optional<StatementSpan> {
    const StatementSpan span = script_.statements.back();
    script_.statements.clear();
    const bool was_reading = in_statement_;
    in_statement_ = false;
    if (was_reading) reader_->end(span);
    current_ = reader_.get();
    return span;
  };
  Token token;
  while (lexer_.next(token)) {
    // The scanner goes first: a semicolon that ends the statement must not reach the consumers,
    // and inline data must be skipped before the next token is read.
    scanner_->see(token, lexer_);
    if (!script_.statements.empty()) return ended();
    if (token.kind == TokenKind::Comment || token.kind == TokenKind::LineComment ||
        token.kind == TokenKind::Semicolon) {
      // A semicolon here ended a statement of comments alone, or stands inside a body.
      if (token.kind != TokenKind::Semicolon || !in_statement_) continue;
    }
    if (!in_statement_) {
      in_statement_ = true;
      locator_at_start_ = locator_;
      reader_->begin(token, false);
    }
    const auto step = reader_->see(token, lexer_);
    // The scanner saw the list's opening parenthesis but not the rest. Without this closing one
    // its count would stay at 1 after `x IN (1, 2)`, and the next semicolon would not end the
    // statement.
    if (step.list_closed) {
      scanner_->see(Token{TokenKind::RParen, LiteralDetail::None, Keyword::None, step.list_end - 1, step.list_end},
                    lexer_);
    } else if (step.ran_to_end) {
      // The statement's shape still needs the list's tokens (where it ends, a comment last).
      lexer_.seek(step.list_begin + 1);
    }
  }
  // After a lex error the statement being read gets no statement_end().
  if (lexer_.error()) return std::nullopt;
  scanner_->finish();
  if (!script_.statements.empty()) return ended();
  return std::nullopt;
}

const std::optional<LexError>& StatementPass::error() const { return lexer_.error(); }

// The scanner still has to see the tokens because it moves the lexer past inline data, which would
// otherwise be lexed as SQL and could give false errors.
void StatementPass::skip_rest() {
  Token token;
  while (lexer_.next(token)) scanner_->see(token, lexer_);
  script_.statements.clear();
}

// No scanner is needed, as the span already gives the limits. The consumer gets statement_end() a
// second time, so it must not ask again unconditionally or the calls would recurse. The locator
// copy gives lists the same positions as in the first reading.
void StatementPass::read_again(PassConsumer& consumer, const StatementSpan& span) {
  PassConsumer* const only[] = {&consumer};
  Locator locator = locator_at_start_;
  Reader again(sql_, needs_, only, locator);
  Reader* const outer = current_;
  current_ = &again;
  Lexer lexer(sql_, dialect_, span.code_begin, span.end);
  Token token;
  if (lexer.next_code(token)) {
    again.begin(token, true);
    do {
      if (again.see(token, lexer).ran_to_end) break;
    } while (lexer.next_code(token));
    again.end(span);
  }
  tokens_again_ += lexer.tokens_read();
  current_ = outer;
}

void StatementPass::add_predicate(PassConsumer& consumer, size_t id) {
  if (current_ != nullptr) current_->add_predicate(consumer, id);
}

std::optional<Span> StatementPass::read_table() const {
  return current_ != nullptr ? current_->read_table() : std::nullopt;
}

uint64_t StatementPass::tokens_read() const { return lexer_.tokens_read() + tokens_again_; }

}  // namespace quillet::rewrite
