#include "rewrite/in_list.h"

#include <vector>

#include "rewrite/chunks.h"
#include "rewrite/lexer.h"
#include "rewrite/literal_list.h"

namespace quillet::rewrite {
namespace {

constexpr std::string_view kRule = "in_list_to_temp_table";

struct Edit {
  size_t begin;
  size_t end;
  std::string text;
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

  std::vector<Edit> edits;
  std::vector<Statement> setup;
  std::vector<Statement> cleanup;
  auto skip = [&](size_t offset, std::string reason) {
    const auto position = locator.at(offset);
    out.skipped.push_back({std::string(kRule), std::move(reason), position.line, position.column});
  };

  // The three tokens before the current one, most recent first.
  Token before[3] = {};
  bool have[3] = {false, false, false};
  auto shift = [&](const Token& t) {
    before[2] = before[1];
    have[2] = have[1];
    before[1] = before[0];
    have[1] = have[0];
    before[0] = t;
    have[0] = true;
  };
  auto is_word = [&](int i, std::string_view keyword) {
    return have[i] && before[i].kind == TokenKind::Word && is_keyword(before[i].text(sql), keyword);
  };

  do {
    const bool list_start = token.kind == TokenKind::LParen && is_word(0, "IN") &&
                            !(have[1] && before[1].kind == TokenKind::Dot);
    if (!list_start) {
      shift(token);
      continue;
    }
    const bool negated = is_word(1, "NOT");
    const bool global = negated ? is_word(2, "GLOBAL") : is_word(1, "GLOBAL");
    const size_t operator_begin = negated ? before[1].begin : before[0].begin;
    const size_t list_begin = token.begin;
    shift(token);

    // The temporary table's rows are written while the list is read, and dropped if it does
    // not qualify: one pass over a list that may hold millions of items.
    const std::string name = names.peek();
    std::string head = "INSERT INTO ";
    head += name;
    head += " (v) VALUES";
    ChunkWriter fill("", head, "", options.insert_chunk_size, options.max_insert_sql_bytes);
    const bool fill_while_reading = eligible && dialect_refusal(dialect, negated) == nullptr;
    const auto list = scan_list(sql, dialect, token.end, span.end, [&](std::string_view item) {
      if (fill_while_reading) fill.add(item, true);
    });

    if (!list.closed || list.subquery || list.items < threshold) {
      // A literal list holds no further lists; any other may.
      if (list.closed && list.all_literal) lexer.seek(list.end);
      continue;
    }
    std::string reason;
    if (!list.all_literal) {
      reason = "the list holds items that are not plain literals (expressions, parameters or typed literals)";
    } else if (!eligible) {
      reason = "only SELECT, INSERT, UPDATE and DELETE statements are rewritten: elsewhere the temporary table "
               "would be gone or not allowed when the list is evaluated";
    } else if (const char* refusal = dialect_refusal(dialect, negated)) {
      reason = refusal;
    }
    std::string type;
    if (reason.empty()) {
      auto typed = column_type(list, dialect);
      if (typed) {
        type = std::move(*typed);
      } else {
        reason = std::move(typed.error());
      }
    }
    if (!reason.empty()) {
      skip(operator_begin, std::move(reason));
      if (list.all_literal) lexer.seek(list.end);
      continue;
    }

    names.take();
    setup.push_back({Role::Setup, create_table(dialect, name, type)});
    auto fills = fill.finish();
    for (auto& insert : fills) setup.push_back({Role::Setup, std::move(insert)});
    if (dialect == Dialect::Postgres) {
      // The planner knows nothing of a new table's contents until it is analysed.
      std::string analyze = "ANALYZE ";
      analyze += name;
      setup.push_back({Role::Setup, std::move(analyze)});
    }
    std::string drop = "DROP TABLE ";
    drop += name;
    cleanup.push_back({Role::Cleanup, std::move(drop)});

    // On a Distributed table a plain IN runs the subquery on each shard, where the temporary
    // table does not exist; GLOBAL IN ships its rows along.
    if (dialect == Dialect::ClickHouse && !global) edits.push_back({operator_begin, operator_begin, "GLOBAL "});
    std::string replacement = "(SELECT v FROM ";
    replacement += name;
    replacement += ')';
    edits.push_back({list_begin, list.end, std::move(replacement)});

    const auto position = locator.at(operator_begin);
    Applied applied;
    applied.rule = kRule;
    applied.temp_table = name;
    applied.items = list.items;
    applied.statements = fills.size();
    applied.oversized = fill.oversized();
    applied.line = position.line;
    applied.column = position.column;
    out.applied.push_back(std::move(applied));

    lexer.seek(list.end);
    Token close{TokenKind::RParen, LiteralDetail::None, list.end - 1, list.end};
    shift(close);
  } while (lexer.next_code(token));
  if (edits.empty()) return false;

  std::string query;
  size_t at = span.begin;
  for (const auto& edit : edits) {
    query += sql.substr(at, edit.begin - at);
    query += edit.text;
    at = edit.end;
  }
  query += sql.substr(at, span.end - at);
  if (span.ends_in_line_comment) query += '\n';

  for (auto& statement : setup) out.statements.push_back(std::move(statement));
  out.statements.push_back({Role::Query, std::move(query)});
  for (auto& statement : cleanup) out.statements.push_back(std::move(statement));
  return true;
}

}  // namespace quillet::rewrite
