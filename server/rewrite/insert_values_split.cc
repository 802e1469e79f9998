#include "rewrite/insert_values_split.h"

#include <vector>

#include "rewrite/chunks.h"
#include "rewrite_rules/rules.h"

namespace quillet::rewrite {
namespace {

constexpr std::string_view kRule = rule_name(Rule::InsertValuesSplit);
constexpr const char* kUnknownTail = "the clause after the VALUES rows is not known to be safe to repeat on each chunk";

}  // namespace

InsertValuesSplit::InsertValuesSplit(std::string_view sql, const Options& options)
    : sql_(sql), options_(options), profile_(profile_for(options.dialect)) {}

void InsertValuesSplit::statement_begin(const Token& first, bool) {
  rows_.clear();
  row_count_ = 0;
  tail_begin_.reset();
  tail_stage_ = TailStage::First;
  tail_refusal_ = kUnknownTail;
  after_default_ = false;
  const bool insert = first.is(Keyword::Insert) || (profile_.replace_is_insert() && first.is(Keyword::Replace));
  stage_ = insert ? Stage::Head : Stage::NotInsert;
}

void InsertValuesSplit::top_level(const Token& token) {
  switch (stage_) {
    case Stage::NotInsert: return;
    case Stage::Head:
      // The head runs up to the VALUES keyword at the top level; a SELECT there first means the
      // rows come from a query.
      if (token.kind != TokenKind::Word) return;
      if (token.is(Keyword::Values)) {
        if (after_default_) {
          stage_ = Stage::NotInsert;
          return;
        }
        values_end_ = token.end;
        stage_ = Stage::Row;
        return;
      }
      if (token.is(Keyword::Select) || token.is(Keyword::With) || token.is(Keyword::Format)) {
        stage_ = Stage::NotInsert;
        return;
      }
      after_default_ = token.is(Keyword::Default);
      return;
    case Stage::Row:
      if (token.kind != TokenKind::LParen) {
        stage_ = Stage::NotInsert;
        return;
      }
      row_begin_ = token.begin;
      stage_ = Stage::InRow;
      return;
    case Stage::InRow:
      // The pass sends nothing inside the row but its closing parenthesis.
      add_row(row_begin_, token.end);
      ++row_count_;
      stage_ = Stage::AfterRow;
      return;
    case Stage::AfterRow:
      if (token.kind == TokenKind::Comma) {
        stage_ = Stage::Row;
        return;
      }
      tail_begin_ = token.begin;
      stage_ = Stage::Tail;
      see_tail(token);
      return;
    case Stage::Tail: see_tail(token); return;
  }
}

void InsertValuesSplit::add_row(size_t begin, size_t end) {
  constexpr size_t kNarrow = size_t{1} << 32;
  if (!rows_.empty()) {
    Block& block = rows_.back();
    if (block.wide_end == 0 && block.rows.size() < kRowsPerBlock && end - block.base < kNarrow) {
      block.rows.push_back({static_cast<uint32_t>(begin - block.base), static_cast<uint32_t>(end - block.base)});
      return;
    }
  }
  Block& block = rows_.emplace_back(Block{begin, {}});
  if (end - begin >= kNarrow) {
    block.wide_end = end;
    return;
  }
  block.rows.reserve(row_count_ == 0 ? 16 : kRowsPerBlock);
  block.rows.push_back({0, static_cast<uint32_t>(end - begin)});
}

// Whether the clause after the rows may end each chunk: RETURNING, and ON CONFLICT DO NOTHING,
// or DO UPDATE where the target applies it row by row.
void InsertValuesSplit::see_tail(const Token& token) {
  switch (tail_stage_) {
    case TailStage::First:
      tail_stage_ = TailStage::Done;
      if (!profile_.upsert_clauses()) return;
      if (token.is(Keyword::Returning)) {
        tail_refusal_.reset();
      } else if (token.is(Keyword::On)) {
        tail_stage_ = TailStage::AfterOn;
      }
      return;
    case TailStage::AfterOn:
      if (token.is(Keyword::Conflict)) {
        tail_stage_ = TailStage::Conflict;
        tail_refusal_ = "ON CONFLICT without DO NOTHING or DO UPDATE";
      } else {
        tail_stage_ = TailStage::Done;
      }
      return;
    case TailStage::Conflict:
      // Only the top level's tokens come here: a DO inside parentheses is not the action.
      if (token.is(Keyword::Do) && token.kind == TokenKind::Word) tail_stage_ = TailStage::AfterDo;
      return;
    case TailStage::AfterDo:
      tail_stage_ = TailStage::Done;
      // DO NOTHING acts row by row. DO UPDATE fails on PostgreSQL when one statement touches
      // a row twice, which chunks would turn into an update of the earlier chunk's row;
      // SQLite applies it row by row anyway.
      if (token.is(Keyword::Nothing) || (token.is(Keyword::Update) && profile_.conflict_update_per_row())) {
        tail_refusal_.reset();
      } else {
        tail_refusal_ =
            "ON CONFLICT DO UPDATE: a key repeated across chunks would update the earlier chunk's row where the "
            "single statement fails";
      }
      return;
    case TailStage::Done: return;
  }
}

std::optional<std::string> InsertValuesSplit::plan(const StatementSpan& span) const {
  // Rows: parenthesised groups separated by top-level commas, ending the statement or followed
  // by a clause.
  const bool rows_read = stage_ == Stage::AfterRow || stage_ == Stage::Tail;
  if (!rows_read) return std::string();
  const uint64_t rows = row_count_;
  const uint64_t bytes = span.end - span.begin;
  const bool too_many_rows = options_.insert_chunk_size != 0 && rows > options_.insert_chunk_size;
  const bool too_many_bytes = options_.max_insert_sql_bytes != 0 && bytes > options_.max_insert_sql_bytes;
  if (!too_many_rows && !too_many_bytes) return std::string();
  if (rows == 1) return std::string("its single row alone exceeds max_insert_sql_bytes");
  if (tail_begin_ && tail_refusal_) return tail_refusal_;
  return std::nullopt;
}

bool InsertValuesSplit::would_split(const StatementSpan& span) { return !plan(span).has_value(); }

Change InsertValuesSplit::split(const StatementSpan& span, Position where, uint64_t room, Result& out) {
  if (auto refusal = plan(span)) {
    if (!refusal->empty()) out.skipped.push_back({std::string(kRule), std::move(*refusal), where.line, where.column});
    return Change::Kept;
  }
  const auto leading = sql_.substr(span.begin, span.code_begin - span.begin);
  const auto head = sql_.substr(span.code_begin, values_end_ - span.code_begin);
  std::string tail;
  if (tail_begin_) {
    tail += ' ';
    tail += sql_.substr(*tail_begin_, span.end - *tail_begin_);
    if (span.ends_in_line_comment) tail += '\n';
  }
  ChunkWriter chunks(leading, head, tail, options_.insert_chunk_size, options_.max_insert_sql_bytes);
  chunks.limit_total(room);
  for (const auto& block : rows_) {
    if (block.wide_end != 0) {
      chunks.add(sql_.substr(block.base, block.wide_end - block.base));
      if (chunks.overflowed()) return Change::OverLimit;
      continue;
    }
    const std::string_view text = sql_.substr(block.base);
    for (const auto& row : block.rows) {
      chunks.add(text.substr(row.begin, row.end - row.begin));
      if (chunks.overflowed()) return Change::OverLimit;
    }
  }
  auto statements = chunks.finish();
  const uint64_t oversized = chunks.oversized();
  const uint64_t rows = row_count_;
  rows_.clear();
  for (auto& statement : statements) out.statements.push_back({Role::Query, std::move(statement)});

  Applied applied;
  applied.rule = kRule;
  applied.items = rows;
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
