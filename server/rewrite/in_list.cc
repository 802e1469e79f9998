#include "rewrite/in_list.h"

#include <vector>

#include "rewrite/chunks.h"
#include "rewrite/conjuncts.h"
#include "rewrite/lexer.h"
#include "rewrite_rules/rules.h"
#include "rewrite/literal_list.h"

namespace quillet::rewrite {
namespace {

constexpr std::string_view kRule = rule_name(Rule::InListToTempTable);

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
  if (!list.all_literal) {
    return "the list holds items that are not plain literals (expressions, parameters or typed literals)";
  }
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

}  // namespace

std::string TempNames::peek() {
  for (uint64_t n = counter_ + 1;; ++n) {
    std::string name = "quillet_in_";
    name += std::to_string(n);
    if (!reserved_.contains(name)) {
      peeked_ = n;
      return name;
    }
  }
}

void TempNames::take() { counter_ = peeked_; }

bool rewrite_in_lists(std::string_view sql, const StatementSpan& span, const Options& options, TempNames& names,
                      Locator& locator, Result& out) {
  const Dialect dialect = options.dialect;
  const uint64_t threshold = options.min_in_list_items == 0 ? 1 : options.min_in_list_items;
  Lexer lexer(sql, dialect, span.code_begin, span.end);
  Token token;
  if (!lexer.next_code(token)) return false;
  const bool eligible = token.kind == TokenKind::Word && may_use_temp_table(token.text(sql));
  // ClickHouse builds a hash set for IN over a subquery wherever it stands.
  const bool conjuncts_only = dialect != Dialect::ClickHouse;

  std::vector<Candidate> candidates;
  ConjunctTracker tracker;
  auto skip = [&](size_t offset, std::string reason) {
    const auto position = locator.at(offset);
    out.skipped.push_back({std::string(kRule), std::move(reason), position.line, position.column});
  };
  auto see = [&](const Token& t) {
    tracker.see(t, sql);
    for (const size_t id : tracker.take_dropped()) {
      auto& dropped = candidates[id];
      dropped.dropped = true;
      out.skipped.push_back(
          {std::string(kRule), subplan_reason(dialect), dropped.applied.line, dropped.applied.column});
    }
  };

  // The two tokens before the current one, most recent first.
  Token before[2] = {};
  bool have[2] = {false, false};
  auto is_word = [&](int i, std::string_view keyword) {
    return have[i] && before[i].kind == TokenKind::Word && is_keyword(before[i].text(sql), keyword);
  };
  Token earlier{};  // the one before those, for GLOBAL NOT IN
  bool have_earlier = false;
  auto shift = [&](const Token& t) {
    earlier = before[1];
    have_earlier = have[1];
    before[1] = before[0];
    have[1] = have[0];
    before[0] = t;
    have[0] = true;
    see(t);
  };

  do {
    const bool list_start = token.kind == TokenKind::LParen && is_word(0, "IN") &&
                            !(have[1] && before[1].kind == TokenKind::Dot);
    if (!list_start) {
      shift(token);
      continue;
    }
    const bool negated = is_word(1, "NOT");
    const bool global = negated ? (have_earlier && earlier.kind == TokenKind::Word &&
                                   is_keyword(earlier.text(sql), "GLOBAL"))
                                : is_word(1, "GLOBAL");
    const size_t operator_begin = negated ? before[1].begin : before[0].begin;
    const size_t list_begin = token.begin;
    const bool conjunct = !conjuncts_only || tracker.conjunct();
    shift(token);

    // The temporary table's rows are written while the list is read, and dropped if it does
    // not qualify: one pass over a list that may hold millions of items.
    const std::string name = names.peek();
    std::string head = "INSERT INTO ";
    head += name;
    head += " (v) VALUES";
    ChunkWriter fill("", head, "", options.insert_chunk_size, options.max_insert_sql_bytes);
    const bool fill_while_reading = eligible && conjunct && dialect_refusal(dialect, negated) == nullptr;
    const auto list = scan_list(sql, dialect, token.end, span.end, [&](std::string_view item) {
      if (fill_while_reading) fill.add(item, true);
    });
    // A literal list holds no further lists and is stepped over; any other is read on.
    auto step_over = [&] {
      lexer.seek(list.end);
      shift(Token{TokenKind::RParen, LiteralDetail::None, list.end - 1, list.end});
    };

    if (!list.closed || list.subquery || list.items < threshold) {
      if (list.closed && list.all_literal) step_over();
      continue;
    }
    std::string type;
    std::string reason = refusal(list, eligible, options, negated, conjunct, type);
    if (!reason.empty()) {
      skip(operator_begin, std::move(reason));
      if (list.all_literal) step_over();
      continue;
    }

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
    const auto position = locator.at(operator_begin);
    candidate.applied.items = list.items;
    candidate.applied.line = position.line;
    candidate.applied.column = position.column;
    candidates.push_back(std::move(candidate));
    step_over();
    // Added once the list's own parenthesis is closed, at the level of the predicate.
    if (conjuncts_only) tracker.add(candidates.size() - 1);
  } while (lexer.next_code(token));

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
  if (!changed) return false;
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
  return true;
}

}  // namespace quillet::rewrite
