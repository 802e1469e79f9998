#pragma once

// One reading of a script. The pass owns the lexer, cuts the script into statements as the tokens
// go by, and within each statement follows the parenthesis depth, the last tokens, the WHERE
// conjuncts, the left column and the table read, and reads the literal IN lists. Consumers (the
// rules, and anything else that must agree with them on what a literal list is) subscribe to the
// events they need and get each once; none of them runs a lexer of its own.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "rewrite/column_source.h"
#include "rewrite/conjuncts.h"
#include "rewrite/lexer.h"
#include "rewrite/literal_list.h"
#include "rewrite/position.h"
#include "rewrite/profile.h"
#include "rewrite/script.h"
#include "rewrite/statement_scanner.h"
#include "rewrite/token_window.h"

namespace quillet::rewrite {

// An IN over a parenthesis that is not a subquery, as its list opens.
struct ListOpen {
  size_t operator_begin = 0;  // the IN, or the NOT before it
  size_t list_begin = 0;      // its opening parenthesis
  bool negated = false;       // NOT IN
  bool global = false;        // ClickHouse's GLOBAL [NOT] IN
  std::optional<Span> left;   // the plain column compared, when the left side is one
  bool conjunct = false;      // a plain conjunct of a WHERE clause (see ConjunctTracker)
  Position where;             // the operator's line and column
};

// How a consumer wants a list's literal items while the list is read.
enum class ItemsWanted : uint8_t {
  None,
  Streamed,  // list_item() for each, as it is read: nothing is kept
  Kept,      // all of them in ListClosed::items at the end (when every item is a literal)
};

// A list closed. Every IN list that is not a subquery is closed once, whether all its items are
// plain literals or not; one that is not, once its closing parenthesis is read (the lists inside
// it have been closed before).
struct ListClosed {
  const ListOpen& open;
  // For a literal list, what ListSummary says of its items; otherwise all_literal is false and
  // `items` counts every item of the list.
  const ListSummary& summary;
  std::span<const ListItem> items;  // when a consumer asked for them kept
  // The list was read to its end as a literal list (all_literal may still be false for an
  // empty item, as in `IN (1, )`); otherwise its tokens were read as the statement's.
  bool scanned = false;
  // Set by the consumer that writes the list where it stands: the consumers after it are told.
  bool taken = false;
};

class StatementPass;

// What a consumer is sent. Each consumer is sent the events of one statement at a time, from
// statement_begin() to statement_end(), in the order of the text.
class PassConsumer {
 public:
  virtual ~PassConsumer() = default;

  struct Subscription {
    bool tokens = false;     // token(): every code token, a literal list's items aside
    bool top_level = false;  // top_level(): the code tokens at depth 0, and each ')' back to it
    bool lists = false;      // list_open(), list_item(), list_closed()
  };
  virtual Subscription subscription() const = 0;

  // The statement's first code token. `second_reading` when the pass reads it again for this
  // consumer alone (see StatementPass::read_again).
  virtual void statement_begin(const Token& first, bool second_reading) {
    (void)first;
    (void)second_reading;
  }
  virtual void token(const Token& token) { (void)token; }
  virtual void top_level(const Token& token) { (void)token; }
  virtual ItemsWanted list_open(const ListOpen& open) {
    (void)open;
    return ItemsWanted::None;
  }
  virtual void list_item(const ListItem& item) { (void)item; }
  virtual void list_closed(ListClosed& list) { (void)list; }
  // Predicates this consumer registered (StatementPass::add_predicate) that an OR beside them
  // calls off, found at `at`.
  virtual void predicates_dropped(std::span<const size_t> ids, size_t at) {
    (void)ids;
    (void)at;
  }
  // The statement's end. A statement with inline data (span.has_data) is never to be rewritten.
  virtual void statement_end(const StatementSpan& span) { (void)span; }
};

// Reads a script once and sends each consumer its events. A consumer may ask, at
// statement_end(), for one more reading of the statement (read_again).
class StatementPass {
 public:
  struct Needs {
    bool conjuncts = false;   // ListOpen::conjunct and predicates dropped
    bool read_table = false;  // the one table the statement reads (read_table())
  };

  StatementPass(std::string_view sql, Dialect dialect, Needs needs);
  ~StatementPass();
  StatementPass(const StatementPass&) = delete;
  StatementPass& operator=(const StatementPass&) = delete;

  void subscribe(PassConsumer& consumer);

  // Reads the next statement and sends its events; the statement's span, or nullopt at the end
  // of the script (or at an error: error() then says which).
  std::optional<StatementSpan> next();
  const std::optional<LexError>& error() const;
  // Reads the rest of the script only for its errors, sending nothing.
  void skip_rest();

  // During statement_end() of the statement `span`: reads it once more, for `consumer` alone,
  // from its first code token. For a rule whose choice for a list depends on what it learns only
  // later in the statement.
  void read_again(PassConsumer& consumer, const StatementSpan& span);

  // The statement's predicate registered for `consumer` at the current place (see
  // ConjunctTracker::add); predicates_dropped() hands it back if an OR calls it off.
  void add_predicate(PassConsumer& consumer, size_t id);
  // At statement_end(): the one table the statement reads (see ReadTable).
  std::optional<Span> read_table() const;

  // Tokens handed out, each reading of a token counted.
  uint64_t tokens_read() const;

 private:
  class Reader;

  std::string_view sql_;
  Dialect dialect_;
  const Profile& profile_;
  Needs needs_;
  Lexer lexer_;
  // The lists' positions; as it stood at the statement's start, for a second reading.
  Locator locator_;
  Locator locator_at_start_;
  Script script_;  // holds the statement just ended, at most one at a time
  std::unique_ptr<StatementScanner> scanner_;
  std::vector<PassConsumer*> consumers_;
  std::unique_ptr<Reader> reader_;
  Reader* current_ = nullptr;  // the reader sending events now
  bool in_statement_ = false;
  uint64_t tokens_again_ = 0;
};

}  // namespace quillet::rewrite
