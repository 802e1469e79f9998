#include "rewrite/insert_values_split.h"

#include <optional>
#include <string>
#include <vector>

#include "rewrite/chunks.h"
#include "rewrite/lexer.h"
#include "rewrite/profile.h"
#include "rewrite_rules/rules.h"

namespace quillet::rewrite {
namespace {

constexpr std::string_view kRule = rule_name(Rule::InsertValuesSplit);

// Why the clause after the rows keeps the statement whole, or nullopt when each chunk may
// carry it.
std::optional<std::string> trailing_refusal(std::string_view sql, Dialect dialect, const Profile& profile,
                                            size_t begin, size_t end,
                                            Effort& effort) {
  Lexer lexer(sql, dialect, begin, end);
  const TokensCounted counted(lexer, effort.tokens);
  Token token;
  if (!lexer.next_code(token)) return std::nullopt;
  auto word = [&](Keyword keyword) { return token.is(keyword); };
  if (profile.upsert_clauses()) {
    if (word(Keyword::Returning)) return std::nullopt;
    if (word(Keyword::On) && lexer.next_code(token) && word(Keyword::Conflict)) {
      // DO NOTHING acts row by row. DO UPDATE fails on PostgreSQL when one statement touches
      // a row twice, which chunks would turn into an update of the earlier chunk's row;
      // SQLite applies it row by row anyway.
      size_t depth = 0;
      while (lexer.next_code(token)) {
        if (token.kind == TokenKind::LParen) ++depth;
        if (token.kind == TokenKind::RParen && depth > 0) --depth;
        if (depth == 0 && word(Keyword::Do)) {
          if (!lexer.next_code(token)) break;
          if (word(Keyword::Nothing)) return std::nullopt;
          if (word(Keyword::Update) && profile.conflict_update_per_row()) return std::nullopt;
          return std::string(
              "ON CONFLICT DO UPDATE: a key repeated across chunks would update the earlier chunk's row where "
              "the single statement fails");
        }
      }
      return std::string("ON CONFLICT without DO NOTHING or DO UPDATE");
    }
  }
  return std::string("the clause after the VALUES rows is not known to be safe to repeat on each chunk");
}

// Where an INSERT's rows are and what becomes of them.
struct Plan {
  Change change = Change::Kept;  // Rewritten: it splits
  std::string refusal;           // why it stays whole, when that is worth a report
  size_t values_end = 0;
  std::optional<size_t> tail_begin;  // the clause after the rows
  uint64_t rows = 0;
};

// Rows: parenthesised groups separated by top-level commas. Each row's closing parenthesis
// comes from the groups the script's pass found, so only the commas between rows are read
// here; a row the script did not see closed is read token by token. Fails when what follows
// VALUES is not a list of rows.
bool read_rows(std::string_view sql, Lexer& lexer, const StatementSpan& span, const std::deque<Group>& groups,
               Plan& plan, ChunkWriter* chunks) {
  Token token;
  lexer.seek(plan.values_end);
  size_t next_group = span.groups_begin;
  plan.rows = 0;
  bool expect_row = true;
  while (lexer.next_code(token)) {
    if (!expect_row) {
      if (token.kind == TokenKind::Comma) {
        expect_row = true;
        continue;
      }
      plan.tail_begin = token.begin;
      break;
    }
    if (token.kind != TokenKind::LParen) return false;
    const size_t row_begin = token.begin;
    while (next_group < span.groups_end && groups[next_group].begin < row_begin) ++next_group;
    size_t row_end = 0;
    if (next_group < span.groups_end && groups[next_group].begin == row_begin) {
      row_end = groups[next_group].end;
      lexer.seek(row_end);
    } else {
      size_t row_depth = 1;
      while (row_depth > 0 && lexer.next_code(token)) {
        if (token.kind == TokenKind::LParen) ++row_depth;
        if (token.kind == TokenKind::RParen) --row_depth;
      }
      if (row_depth > 0) return false;
      row_end = token.end;
    }
    ++plan.rows;
    if (chunks) {
      chunks->add(sql.substr(row_begin, row_end - row_begin));
      if (chunks->overflowed()) return false;
    }
    expect_row = lexer.skip_comma();
  }
  return !expect_row;
}

// Reads the statement once, up to its rows' end, to tell whether it splits. Writes nothing.
Plan plan_split(std::string_view sql, Lexer& lexer, const StatementSpan& span, const std::deque<Group>& groups,
                const Options& options, Effort& effort) {
  Plan plan;
  const Profile& profile = profile_for(options.dialect);
  Token token;
  if (!lexer.next_code(token)) return plan;
  if (!token.is(Keyword::Insert) && !(profile.replace_is_insert() && token.is(Keyword::Replace))) return plan;

  // The head runs up to the VALUES keyword at the top level; a SELECT there first means the
  // rows come from a query.
  size_t depth = 0;
  bool after_default = false;
  std::optional<size_t> values_end;
  while (lexer.next_code(token)) {
    if (token.kind == TokenKind::LParen) ++depth;
    if (token.kind == TokenKind::RParen && depth > 0) --depth;
    if (depth != 0 || token.kind != TokenKind::Word) continue;
    if (token.is(Keyword::Values)) {
      if (after_default) return plan;
      values_end = token.end;
      break;
    }
    if (token.is(Keyword::Select) || token.is(Keyword::With) || token.is(Keyword::Format)) return plan;
    after_default = token.is(Keyword::Default);
  }
  if (!values_end) return plan;
  plan.values_end = *values_end;
  if (!read_rows(sql, lexer, span, groups, plan, nullptr)) return plan;

  const uint64_t bytes = span.end - span.begin;
  const bool too_many_rows = options.insert_chunk_size != 0 && plan.rows > options.insert_chunk_size;
  const bool too_many_bytes = options.max_insert_sql_bytes != 0 && bytes > options.max_insert_sql_bytes;
  if (!too_many_rows && !too_many_bytes) return plan;

  if (plan.rows == 1) {
    plan.refusal = "its single row alone exceeds max_insert_sql_bytes";
    return plan;
  }
  if (plan.tail_begin) {
    auto refusal = trailing_refusal(sql, options.dialect, profile, *plan.tail_begin, span.end, effort);
    if (refusal) {
      plan.refusal = std::move(*refusal);
      return plan;
    }
  }
  plan.change = Change::Rewritten;
  return plan;
}

}  // namespace

bool would_split_insert(std::string_view sql, const StatementSpan& span, const std::deque<Group>& groups,
                        const Options& options, Effort& effort) {
  Lexer lexer(sql, options.dialect, span.code_begin, span.end);
  const Plan plan = plan_split(sql, lexer, span, groups, options, effort);
  effort.tokens += lexer.tokens_read();
  return plan.change == Change::Rewritten;
}

Change split_insert(std::string_view sql, const StatementSpan& span, const std::deque<Group>& groups,
                    const Options& options, Position where, uint64_t room, Result& out) {
  Lexer lexer(sql, options.dialect, span.code_begin, span.end);
  const Plan plan = plan_split(sql, lexer, span, groups, options, out.effort);
  if (plan.change != Change::Rewritten) {
    out.effort.tokens += lexer.tokens_read();
    if (!plan.refusal.empty()) out.skipped.push_back({std::string(kRule), plan.refusal, where.line, where.column});
    return Change::Kept;
  }

  const auto leading = sql.substr(span.begin, span.code_begin - span.begin);
  const auto head = sql.substr(span.code_begin, plan.values_end - span.code_begin);
  std::string tail;
  if (plan.tail_begin) {
    tail += ' ';
    tail += sql.substr(*plan.tail_begin, span.end - *plan.tail_begin);
    if (span.ends_in_line_comment) tail += '\n';
  }
  ChunkWriter chunks(leading, head, tail, options.insert_chunk_size, options.max_insert_sql_bytes);
  chunks.limit_total(room);
  // The rows are read a second time, now that the clause each chunk ends with is known.
  Plan writing = plan;
  read_rows(sql, lexer, span, groups, writing, &chunks);
  out.effort.tokens += lexer.tokens_read();
  if (chunks.overflowed()) return Change::OverLimit;
  auto statements = chunks.finish();
  const uint64_t oversized = chunks.oversized();
  for (auto& statement : statements) out.statements.push_back({Role::Query, std::move(statement)});

  Applied applied;
  applied.rule = kRule;
  applied.items = plan.rows;
  applied.statements = statements.size();
  applied.oversized = oversized;
  applied.line = where.line;
  applied.column = where.column;
  // One INSERT is all or nothing; its chunks are so only inside one transaction, which the
  // script cannot open for a caller that may already be in one.
  applied.note = "the rows now go in ";
  applied.note += std::to_string(statements.size());
  applied.note += " INSERTs: all or nothing only when the script runs in one transaction";
  if (oversized > 0) {
    applied.note += "; ";
    applied.note += std::to_string(oversized);
    applied.note += oversized == 1 ? " row alone exceeds max_insert_sql_bytes and stands"
                                   : " rows alone exceed max_insert_sql_bytes and each stands";
    applied.note += " in an INSERT of its own";
  }
  out.applied.push_back(std::move(applied));
  return Change::Rewritten;
}

}  // namespace quillet::rewrite
