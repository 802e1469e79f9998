#include "rewrite/in_list.h"

#include <algorithm>
#include <vector>

#include "rewrite/chunks.h"
#include "rewrite/conjuncts.h"
#include "rewrite/lexer.h"
#include "rewrite_rules/rules.h"
#include "rewrite/literal_list.h"
#include "rewrite/token_window.h"

namespace quillet::rewrite {
namespace {

constexpr std::string_view kRule = rule_name(Rule::InListToTempTable);
constexpr const char* kNotLiteral =
    "the list holds items that are not plain literals (expressions, parameters or typed literals)";

struct Edit {
  size_t begin;
  size_t end;
  std::string text;
};

// A list moved into a temporary table, unless an OR found later beside it calls that off.
struct Candidate {
  std::vector<Statement> setup;
  Statement cleanup{Role::Cleanup, {}};
  std::vector<Edit> edits;
  Applied applied;
  bool dropped = false;
};

// A list that is not all plain literals, still open: its tokens are read as the statement's.
struct OpenList {
  size_t depth;      // the statement's parenthesis depth inside it
  uint64_t items;    // items ended so far
  size_t key;        // its opening parenthesis, where a report about it belongs (see Reports)
  Position where;    // its operator, for the report
};

// The statement's reports, each under the offset of the token at which it was decided: those
// about a list that is not all literals are decided at its end but belong at its start, before
// what was found inside it.
class Reports {
 public:
  void add(size_t key, Skipped skipped) { reports_.push_back({key, std::move(skipped)}); }

  void move_to(std::vector<Skipped>& out) {
    std::stable_sort(reports_.begin(), reports_.end(),
                     [](const Report& a, const Report& b) { return a.key < b.key; });
    for (auto& report : reports_) out.push_back(std::move(report.skipped));
    reports_.clear();
  }

 private:
  struct Report {
    size_t key;
    Skipped skipped;
  };
  std::vector<Report> reports_;
};

// Statements a temporary table can serve. Elsewhere (a view, a CHECK constraint, a function
// body) the table would be gone, or not allowed, when the list is evaluated.
bool may_use_temp_table(std::string_view first_word) {
  for (const auto keyword : {"SELECT", "WITH", "INSERT", "UPDATE", "DELETE"}) {
    if (is_keyword(first_word, keyword)) return true;
  }
  return false;
}

std::string create_table(Dialect dialect, const std::string& name, const std::string& type) {
  std::string sql = "CREATE TEMPORARY TABLE ";
  sql += name;
  sql += " (v ";
  sql += type;
  sql += ')';
  if (dialect == Dialect::ClickHouse) sql += " ENGINE = Memory";
  return sql;
}

// Why a list that qualifies by size stays as it is in this dialect, if it does.
const char* dialect_refusal(Dialect dialect, bool negated) {
  switch (dialect) {
    case Dialect::Sqlite:
      return "on SQLite a temporary table is never faster than the literal list";
    case Dialect::Postgres:
      return negated ? "PostgreSQL hashes NOT IN over a subquery only while it fits work_mem and otherwise runs "
                       "it far slower than the literal list"
                     : nullptr;
    case Dialect::Generic:
      return negated ? "without a dialect NOT IN is kept: over a subquery some engines (PostgreSQL beyond "
                       "work_mem) stop hashing it and run far slower than the literal list"
                     : nullptr;
    case Dialect::ClickHouse:
      return nullptr;
  }
  return nullptr;
}

std::string subplan_reason(Dialect dialect) {
  std::string reason = dialect == Dialect::Postgres ? "PostgreSQL" : "without a dialect, as on PostgreSQL,";
  reason += " IN over a subquery outside a plain AND of WHERE conditions (under OR, NOT or CASE, in a select "
            "list, SET or function argument) runs as a subplan that is hashed only while it fits work_mem and "
            "otherwise runs far slower than the literal list";
  return reason;
}

// Why a list that qualifies by size is left alone, or "" with the temporary table's column
// type in `type`.
std::string refusal(const ListSummary& list, bool eligible, const Options& options, bool negated, bool conjunct,
                    std::string& type) {
  const Dialect dialect = options.dialect;
  if (!list.all_literal) return kNotLiteral;
  if (!eligible) {
    return "only SELECT, INSERT, UPDATE and DELETE statements are rewritten: elsewhere the temporary table "
           "would be gone or not allowed when the list is evaluated";
  }
  if (const char* refused = dialect_refusal(dialect, negated)) return refused;
  if (!conjunct) return subplan_reason(dialect);
  if (dialect == Dialect::Postgres && list.items < options.postgres_temp_table_min_items) {
    std::string reason = "on PostgreSQL a temporary table pays only from ";
    reason += std::to_string(options.postgres_temp_table_min_items);
    reason += " items: parallel workers never read temporary tables, and below that the literal list's parallel "
              "scan is faster";
    return reason;
  }
  auto typed = column_type(list, dialect);
  if (!typed) return std::move(typed.error());
  type = std::move(*typed);
  return {};
}

// The statements around the query for one list, its rows already in `fill`.
Candidate build_candidate(Dialect dialect, const std::string& name, const std::string& type, ChunkWriter& fill) {
  Candidate candidate;
  candidate.setup.push_back({Role::Setup, create_table(dialect, name, type)});
  auto fills = fill.finish();
  candidate.applied.rule = kRule;
  candidate.applied.temp_table = name;
  candidate.applied.statements = fills.size();
  candidate.applied.oversized = fill.oversized();
  for (auto& insert : fills) candidate.setup.push_back({Role::Setup, std::move(insert)});
  if (dialect == Dialect::Postgres) {
    // The planner knows nothing of a new table's contents until it is analysed.
    std::string analyze = "ANALYZE ";
    analyze += name;
    candidate.setup.push_back({Role::Setup, std::move(analyze)});
  }
  candidate.cleanup.sql = "DROP TABLE ";
  candidate.cleanup.sql += name;
  return candidate;
}

// What the candidate's statements add to the script form, a terminator after each.
uint64_t script_size(const Candidate& candidate) {
  uint64_t size = candidate.cleanup.sql.size() + 2;
  for (const auto& statement : candidate.setup) size += statement.sql.size() + 2;
  return size;
}

}  // namespace

Change rewrite_in_lists(std::string_view sql, const StatementSpan& span, const Options& options, TempNames& names,
                        Locator& locator, uint64_t room, Result& out) {
  const Dialect dialect = options.dialect;
  const uint64_t threshold = options.min_in_list_items == 0 ? 1 : options.min_in_list_items;
  Lexer lexer(sql, dialect, span.code_begin, span.end);
  struct CountTokens {
    Lexer& lexer;
    Result& out;
    ~CountTokens() { out.effort.tokens += lexer.tokens_read(); }
  } count_tokens{lexer, out};
  Token token;
  if (!lexer.next_code(token)) return Change::Kept;
  const bool eligible = token.kind == TokenKind::Word && may_use_temp_table(token.text(sql));
  // ClickHouse builds a hash set for IN over a subquery wherever it stands.
  const bool conjuncts_only = dialect != Dialect::ClickHouse;

  std::vector<Candidate> candidates;
  uint64_t candidates_size = 0;  // their statements in the script form
  Reports reports;
  std::vector<OpenList> open;
  size_t depth = 0;
  ConjunctTracker tracker;
  TokenWindow window(sql);

  // Every token of the statement outside the literal lists passes here once, in order.
  auto see = [&](const Token& t) {
    window.push(t);
    tracker.see(t, sql);
    for (const size_t id : tracker.take_dropped()) {
      auto& dropped = candidates[id];
      dropped.dropped = true;
      reports.add(t.begin, {std::string(kRule), subplan_reason(dialect), dropped.applied.line, dropped.applied.column});
    }
    if (t.kind == TokenKind::LParen) {
      ++depth;
    } else if (t.kind == TokenKind::RParen && depth > 0) {
      if (!open.empty() && open.back().depth == depth) {
        const OpenList list = open.back();
        open.pop_back();
        if (list.items + 1 >= threshold) {
          reports.add(list.key, {std::string(kRule), kNotLiteral, list.where.line, list.where.column});
        }
      }
      --depth;
    } else if (t.kind == TokenKind::Comma && !open.empty() && open.back().depth == depth) {
      ++open.back().items;
    }
  };

  do {
    const bool list_start = token.kind == TokenKind::LParen && window.is_word(0, "IN") && !window.is(1, TokenKind::Dot);
    if (!list_start) {
      see(token);
      continue;
    }
    const bool negated = window.is_word(1, "NOT");
    const bool global = negated ? window.is_word(2, "GLOBAL") : window.is_word(1, "GLOBAL");
    const size_t operator_begin = window.at(negated ? 1 : 0)->begin;
    const size_t list_begin = token.begin;
    const bool conjunct = !conjuncts_only || tracker.conjunct();
    const Position where = locator.at(operator_begin);
    see(token);

    // The temporary table's rows are written while the list is read, and dropped if it does
    // not qualify: one pass over a list that may hold millions of items.
    const std::string name = names.peek();
    std::string head = "INSERT INTO ";
    head += name;
    head += " (v) VALUES";
    ChunkWriter fill("", head, "", options.insert_chunk_size, options.max_insert_sql_bytes);
    fill.limit_total(room > candidates_size ? room - candidates_size : 0);
    const bool fill_while_reading = eligible && conjunct && dialect_refusal(dialect, negated) == nullptr;
    const auto list = scan_list(lexer, sql, [&](std::string_view item) {
      if (fill_while_reading) fill.add(item, true);
    });
    if (list.stopped) {
      // Not a literal list: its tokens are read on as the statement's, nested lists included,
      // and it is reported once its closing parenthesis shows how many items it has.
      lexer.seek(list.resume);
      if (!list.subquery) open.push_back({depth, list.items, list_begin, where});
      continue;
    }
    // Up to the end of the statement there is nothing but literals and commas left to read.
    if (!list.closed) break;
    // The list's own items are of no concern to what follows it.
    see(Token{TokenKind::RParen, LiteralDetail::None, list.end - 1, list.end});

    if (list.items < threshold) continue;
    std::string type;
    std::string reason = refusal(list, eligible, options, negated, conjunct, type);
    if (!reason.empty()) {
      reports.add(list_begin, {std::string(kRule), std::move(reason), where.line, where.column});
      continue;
    }
    if (fill.overflowed()) return Change::OverLimit;

    names.take();
    Candidate candidate = build_candidate(dialect, name, type, fill);
    // On a Distributed table a plain IN runs the subquery on each shard, where the temporary
    // table does not exist; GLOBAL IN ships its rows along.
    if (dialect == Dialect::ClickHouse && !global) {
      candidate.edits.push_back({operator_begin, operator_begin, "GLOBAL "});
    }
    // Without a dialect the column's type must not sway the comparison: on SQLite a BIGINT
    // column would lend a text column numeric affinity ('01' = 1), which the literals did not.
    // Unary plus keeps the value and drops the affinity; elsewhere it changes nothing.
    std::string replacement = dialect == Dialect::Generic ? "(SELECT +v FROM " : "(SELECT v FROM ";
    replacement += name;
    replacement += ')';
    candidate.edits.push_back({list_begin, list.end, std::move(replacement)});
    candidate.applied.items = list.items;
    candidate.applied.line = where.line;
    candidate.applied.column = where.column;
    candidates_size += script_size(candidate);
    candidates.push_back(std::move(candidate));
    // Added once the list's own parenthesis is closed, at the level of the predicate.
    if (conjuncts_only) tracker.add(candidates.size() - 1);
  } while (lexer.next_code(token));
  reports.move_to(out.skipped);

  std::string query;
  size_t at = span.begin;
  bool changed = false;
  for (const auto& candidate : candidates) {
    if (candidate.dropped) continue;
    changed = true;
    for (const auto& edit : candidate.edits) {
      query += sql.substr(at, edit.begin - at);
      query += edit.text;
      at = edit.end;
    }
  }
  if (!changed) return Change::Kept;
  query += sql.substr(at, span.end - at);
  if (span.ends_in_line_comment) query += '\n';

  for (auto& candidate : candidates) {
    if (candidate.dropped) continue;
    for (auto& statement : candidate.setup) out.statements.push_back(std::move(statement));
  }
  out.statements.push_back({Role::Query, std::move(query)});
  for (auto& candidate : candidates) {
    if (candidate.dropped) continue;
    out.statements.push_back(std::move(candidate.cleanup));
    out.applied.push_back(std::move(candidate.applied));
  }
  return Change::Rewritten;
}

}  // namespace quillet::rewrite
