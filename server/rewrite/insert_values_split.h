#pragma once

#include <cstdint>
#include <vector>
#include <optional>
#include <string>
#include <string_view>

#include "rewrite/change.h"
#include "rewrite/position.h"
#include "rewrite/result.h"
#include "rewrite/profile.h"
#include "rewrite/script.h"
#include "rewrite/statement_pass.h"

namespace quillet::rewrite {

// Splits INSERT ... VALUES with more rows than insert_chunk_size, or more bytes than
// max_insert_sql_bytes, into INSERTs within both bounds, each with the original's head and
// trailing clause. Follows the statement's top-level tokens as the pass sends them: its rows
// are the groups closed after VALUES, noted as they go by, and written out at the end.
class InsertValuesSplit : public PassConsumer {
 public:
  InsertValuesSplit(std::string_view sql, const Options& options);

  Subscription subscription() const override { return {.top_level = true}; }
  void statement_begin(const Token& first, bool second_reading) override;
  void top_level(const Token& token) override;

  // Whether the statement read last would be split.
  bool would_split(const StatementSpan& span);
  // Splits the statement read last. Adds no statement unless it returns Rewritten; `room` is
  // what the chunks may take of the script form. `where` is the position of the statement's
  // first token, for the reports.
  Change split(const StatementSpan& span, Position where, uint64_t room, Result& out);

 private:
  enum class Stage {
    NotInsert,  // or given up: not a list of rows
    Head,       // up to VALUES at the top level
    Row,        // a row's '(' expected
    InRow,      // its ')' expected
    AfterRow,   // a comma, or the clause after the rows
    Tail,       // the clause after the rows
  };
  // Where the reading of the clause after the rows stands (see tail_refusal).
  enum class TailStage { First, AfterOn, Conflict, AfterDo, Done };

  // Why the statement stays whole ("" for no report), or nullopt when it splits.
  std::optional<std::string> plan(const StatementSpan& span) const;
  void see_tail(const Token& token);

  std::string_view sql_;
  const Options& options_;
  const Profile& profile_;
  Stage stage_ = Stage::NotInsert;
  bool after_default_ = false;
  size_t values_end_ = 0;
  size_t row_begin_ = 0;
  // Millions for a large INSERT: held in blocks of many rows, which grow without moving what
  // they hold and cost one allocation per block rather than per few dozen rows. A row is kept
  // as two 32-bit offsets from its block's base, half the memory of two full offsets (the
  // pages that memory takes are a large part of the split's cost); a row that does not fit
  // starts a block of its own, and one of 4 GiB or more is that block's whole extent.
  static constexpr size_t kRowsPerBlock = size_t{1} << 16;
  struct Row {
    uint32_t begin;
    uint32_t end;
  };
  struct Block {
    size_t base;
    std::vector<Row> rows;
    size_t wide_end = 0;  // for a block of one row too long for 32 bits: where it ends
  };
  void add_row(size_t begin, size_t end);
  std::vector<Block> rows_;
  uint64_t row_count_ = 0;
  std::optional<size_t> tail_begin_;
  TailStage tail_stage_ = TailStage::First;
  std::optional<std::string> tail_refusal_;
};

}  // namespace quillet::rewrite
