/*
 * Writes the events of a StatementPass down as text and compares whole logs, so that the order of
 * events is tested along with their content. run() joins one Recorder to one pass and reads the
 * script to its end, while the second test joins two Recorders to the same pass. A Recorder also
 * calls back into the pass, to register a predicate for each closed list, to ask for the table and
 * to request a second reading, so the pass must outlive it.
 */
#include "rewrite/statement_pass.h"

#include <gtest/gtest.h>

#include <string>

namespace quillet::rewrite {
namespace {

// Writes down the events it is sent, one line each.
class Recorder : public PassConsumer {
 public:
  Recorder(StatementPass& pass, std::string_view sql, bool second_reading = false)
      : pass_(pass), sql_(sql), ask_again_(second_reading) {}

  // token() is not subscribed to, so the logs show nothing of the tokens inside parentheses except
  // through the list events.
  Subscription subscription() const override { return {.top_level = true, .lists = true}; }

  void statement_begin(const Token& first, bool second_reading) override {
    log_ += second_reading ? "again " : "begin ";
    log_ += first.text(sql_);
    log_ += '\n';
  }
  // The groups at the top level, as an INSERT's rows are.
  void top_level(const Token& token) override {
    // One saved position is enough without a stack, because top_level() brings the outermost
    // parentheses only.
    if (token.kind == TokenKind::LParen) group_begin_ = token.begin;
    if (token.kind == TokenKind::RParen) log_ += "group " + std::string(sql_.substr(group_begin_, token.end - group_begin_)) + '\n';
  }
  ItemsWanted list_open(const ListOpen& open) override {
    log_ += "\nopen";
    if (open.negated) log_ += " not";
    if (open.global) log_ += " global";
    if (open.left) log_ += " left=" + std::string(sql_.substr(open.left->begin, open.left->end - open.left->begin));
    if (open.conjunct) log_ += " conjunct";
    log_ += " at " + std::to_string(open.where.line) + ":" + std::to_string(open.where.column) + '\n';
    // Kept is what lets list_closed() print the first item. For a list that was not read as
    // literals the span is empty and `first=` is left out.
    return ItemsWanted::Kept;
  }
  void list_closed(ListClosed& list) override {
    log_ += "closed " + std::string(sql_.substr(list.open.list_begin, list.summary.end - list.open.list_begin));
    log_ += " items=" + std::to_string(list.summary.items);
    log_ += list.scanned ? " scanned" : " read";
    if (list.summary.all_literal) log_ += " literal";
    if (!list.items.empty()) log_ += " first=" + std::string(list.items.front().text);
    log_ += '\n';
    // The list's byte offset serves as the id, so a `dropped` line can be traced to its list. By
    // now the tracker has passed the closing parenthesis, so the predicate is registered at the
    // level around the list.
    pass_.add_predicate(*this, list.open.list_begin);
  }
  void predicates_dropped(std::span<const size_t> ids, size_t at) override {
    for (const size_t id : ids) log_ += "dropped " + std::to_string(id) + " at " + std::to_string(at) + '\n';
  }
  void statement_end(const StatementSpan& span) override {
    log_ += "\nend [" + std::string(sql_.substr(span.begin, span.end - span.begin)) + "]";
    if (span.ends_in_line_comment) log_ += " line-comment";
    if (span.has_data) log_ += " data";
    if (const auto table = pass_.read_table()) {
      log_ += " table=" + std::string(sql_.substr(table->begin, table->end - table->begin));
    }
    log_ += '\n';
    if (ask_again_) {
      // Cleared before the call, because the second reading ends in this same method and would
      // otherwise ask for another without end.
      ask_again_ = false;
      pass_.read_again(*this, span);
    }
  }

  std::string log_;

 private:
  StatementPass& pass_;
  std::string_view sql_;
  bool ask_again_;
  size_t group_begin_ = 0;
};

// Both needs are switched on, since otherwise the conjunct marks, the dropped predicates and the
// table would be missing from the log.
std::string run(std::string_view sql, Dialect dialect, bool second_reading = false) {
  StatementPass pass(sql, dialect, {.conjuncts = true, .read_table = true});
  Recorder recorder(pass, sql, second_reading);
  pass.subscribe(recorder);
  while (pass.next()) {
  }
  // next() gives nullopt at the end and at an error alike, so the two are told apart here. An
  // error replaces the log, including the events of statements read before it.
  if (pass.error()) return "error: " + pass.error()->message;
  return recorder.log_;
}

TEST(StatementPass, SendsEachStatementsEvents) {
  struct Case {
    const char* name;
    const char* sql;
    Dialect dialect;
    const char* events;
  };
  // Positions count from 1 but ids are offsets from 0: in the first case the IN stands at 1:33 and
  // its parenthesis is at offset 35, hence `dropped 35`. The subquery has an `open` line without a
  // `closed` one, and so does the list left open to the end. In `2 y IN (6)` the y follows a
  // number, so no left column is given.
  const Case cases[] = {
      {"a literal list, a list of expressions with a list inside, a subquery",
       "/* c */ SELECT a FROM t WHERE x IN (1, -2) AND y NOT IN (b, z IN (3), 4) OR w IN (SELECT 1); SELECT 2",
       Dialect::Postgres,
       "begin SELECT\n"
       "\nopen left=x conjunct at 1:33\ngroup (1, -2)\nclosed (1, -2) items=2 scanned literal first=1\n"
       "\nopen not left=y conjunct at 1:50\n"
       "\nopen left=z at 1:63\nclosed (3) items=1 scanned literal first=3\n"
       "closed (b, z IN (3), 4) items=3 read\ngroup (b, z IN (3), 4)\n"
       // The OR calls off both lists of the WHERE clause's level, not the one inside a list.
       "dropped 35 at 73\ndropped 56 at 73\n"
       "\nopen left=w at 1:79\ngroup (SELECT 1)\n"
       "\nend [/* c */ SELECT a FROM t WHERE x IN (1, -2) AND y NOT IN (b, z IN (3), 4) OR w IN (SELECT 1)]"
       " table=t\n"
       "begin SELECT\n\nend [SELECT 2]\n"},
      // Numbers and commas inside parentheses are passed by the trackers: what they look back at
      // must still be the tokens right before.
      {"the left column after numbers passed by", "SELECT f(1, 2, x IN (5)), g(1, 2 y IN (6)) FROM a.b AS c",
       Dialect::ClickHouse,
       "begin SELECT\n"
       "\nopen left=x at 1:18\nclosed (5) items=1 scanned literal first=5\ngroup (1, 2, x IN (5))\n"
       "\nopen at 1:36\nclosed (6) items=1 scanned literal first=6\ngroup (1, 2 y IN (6))\n"
       "\nend [SELECT f(1, 2, x IN (5)), g(1, 2 y IN (6)) FROM a.b AS c] table=a.b AS c\n"},
      {"GLOBAL NOT IN, and a list left open to the end", "SELECT 1 FROM t WHERE x GLOBAL NOT IN (1, 2 -- open",
       Dialect::ClickHouse,
       "begin SELECT\n\nopen not global left=x conjunct at 1:32\n"
       "\nend [SELECT 1 FROM t WHERE x GLOBAL NOT IN (1, 2 -- open] line-comment table=t\n"},
      {"an INSERT's rows at the top level, and inline data", "INSERT INTO t VALUES (1, 'a'), (2, 'b');\nINSERT INTO t FORMAT CSV\n1,2;3\n",
       Dialect::ClickHouse,
       "begin INSERT\ngroup (1, 'a')\ngroup (2, 'b')\n\nend [INSERT INTO t VALUES (1, 'a'), (2, 'b')]\n"
       "begin INSERT\n\nend [INSERT INTO t FORMAT CSV\n1,2;3\n] data\n"},
      {"a lex error", "SELECT 1; SELECT 'open", Dialect::Generic, "error: unterminated string literal"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.sql, c.dialect), c.events) << c.name;
}

// Shows that a second reading reaches the consumer that asked for it and leaves the others alone.
TEST(StatementPass, ReadsAStatementAgainForOneConsumer) {
  const std::string sql = "SELECT 1 FROM t WHERE x IN (1, 2); SELECT 3";
  StatementPass pass(sql, Dialect::Postgres, {.conjuncts = true, .read_table = true});
  Recorder again(pass, sql, true);
  Recorder once(pass, sql);
  // The asking consumer comes first, so its second reading takes place before the other one has
  // been sent the end of the first statement.
  pass.subscribe(again);
  pass.subscribe(once);
  while (pass.next()) {
  }
  const std::string first =
      "begin SELECT\n\nopen left=x conjunct at 1:25\ngroup (1, 2)\nclosed (1, 2) items=2 scanned literal first=1\n"
      "\nend [SELECT 1 FROM t WHERE x IN (1, 2)] table=t\n";
  // The other consumer's log has no trace of the second reading.
  EXPECT_EQ(once.log_, first + "begin SELECT\n\nend [SELECT 3]\n");
  // The repeated events carry the same position, 1:25, and the same table as the first time. The
  // statement after them then starts with `begin`, since its reading is an ordinary one.
  EXPECT_EQ(again.log_, first +
                            "again SELECT\n\nopen left=x conjunct at 1:25\ngroup (1, 2)\n"
                            "closed (1, 2) items=2 scanned literal first=1\n"
                            "\nend [SELECT 1 FROM t WHERE x IN (1, 2)] table=t\n"
                            "begin SELECT\n\nend [SELECT 3]\n");
  // 15 tokens in the script, the first statement's 12 once more.
  EXPECT_EQ(pass.tokens_read(), 15u + 12u);
}

}  // namespace
}  // namespace quillet::rewrite
