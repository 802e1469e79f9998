#pragma once

// The pieces the two CASE rules share: what the reading of a CASE leaves (Frame, its arms and
// literals), the lookup subquery and its match, and the writer of their tables. The reading is
// in case_lookup.cc; case_to_temp_table.cc and nested_case_to_temp_table.cc write each rule's
// tables.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rewrite/case_lookup.h"
#include "rewrite/chunks.h"
#include "rewrite/profile.h"
#include "rewrite/result.h"
#include "rewrite/temp_names.h"

namespace quillet::rewrite::case_parts {

// The lookup tables' columns. The subquery names them unqualified beside the statement's own
// columns, so a script that uses one of these names anywhere is left as written.
inline constexpr std::string_view kKey = "quillet_k";
inline constexpr std::string_view kKey2 = "quillet_k2";
inline constexpr std::string_view kValue = "quillet_v";

struct Span {
  size_t begin = 0;
  size_t end = 0;
};

inline std::string_view text_of(std::string_view sql, Span span) { return sql.substr(span.begin, span.end - span.begin); }

// A literal result as it is written out again: a sign only when negative.
struct Literal {
  bool null = true;
  bool negative = false;
  Span token;
};

std::string literal_text(std::string_view sql, const Literal& literal);

// What the results are, for the type of the column that holds them.
struct ValueKinds {
  uint64_t strings = 0;
  uint64_t integers = 0;
  uint64_t inexact = 0;  // a point or an exponent
  uint64_t wide = 0;     // integers beyond 64 bits
  uint64_t past_32 = 0;  // integers beyond 32 bits, which PostgreSQL types bigint

  void add(const ValueKinds& other) {
    strings += other.strings;
    integers += other.integers;
    inexact += other.inexact;
    wide += other.wide;
    past_32 += other.past_32;
  }
};


inline constexpr size_t kNoInner = static_cast<size_t>(-1);

struct Arm {
  bool null_key = false;
  int64_t key = 0;
  Literal value;
  size_t inner = kNoInner;  // a result that is itself a CASE: its place among the CASEs read
};

// Where a CASE's reading stands: what it expects next.
enum class State {
  Operand,         // a column, or WHEN for a searched CASE
  OperandDot,      // a dot and more of the column's name, or WHEN
  OperandName,
  Key,             // the literal after WHEN, or in a searched CASE the column
  KeyColumnDot,    // searched: more of the column's name, or =
  KeyColumnName,
  KeyLiteral,      // searched: the literal after =
  KeySigned,       // the number after a sign
  Then,
  Result,          // a literal, or a CASE
  ResultSigned,
  AwaitInner,      // a CASE as the result, being read
  AfterResult,     // WHEN, ELSE or END
  Else,
  ElseSigned,
  ElseColumnDot,   // a dot and more of the column's name, or END
  ElseColumnName,
  End,
  Dead,            // not the rules' shape: only its arms and its END still count
};

struct Frame {
  size_t begin = 0;
  size_t end = 0;
  bool result_of_parent = false;  // it stands where a result of the CASE around it does
  State state = State::Operand;
  std::string refusal;  // why the CASE is not the rules' shape, once that is known
  bool searched = false;
  std::string operand;  // the tested column's names and dots, to compare arms and inner CASEs by
  Span operand_span;
  std::string column;  // searched: the column of the arm being read
  Span column_span;
  uint64_t arms = 0;       // WHENs of this CASE
  uint64_t most_inner_arms = 0;  // WHENs of its largest inner CASE

  // The most WHENs a row is compared with: the outer arms and then one inner CASE's. It is what
  // the CASE costs, and so what a nested CASE is measured by, rather than its rows in the table.
  uint64_t path_arms() const { return arms + most_inner_arms; }
  bool has_inner = false;
  bool after_then = false;
  bool negative = false;
  size_t parens = 0;
  std::vector<Arm> list;
  ValueKinds values;  // its literal results and ELSE, and those of its inner CASEs
  Literal else_literal;
  bool else_is_column = false;
  Span else_column;
  std::string inner_operand;

  bool alive() const { return state != State::Dead; }

  void fail(std::string reason) {
    if (!alive()) return;
    refusal = std::move(reason);
    state = State::Dead;
    list = {};
  }
};

// The type of the column that holds the results, "" for none declared, or why there is none.
std::expected<std::string, std::string> value_type(const ValueKinds& kinds, const Profile& profile,
                                                   bool else_is_column);

// The subquery that finds `table`'s value where `match` holds, with the CASE's fallback where
// no row does. A row may hold NULL: the fallback then needs to know whether a row was found.
std::string lookup(std::string_view table, const std::string& match, bool null_values,
                   const std::optional<std::string>& fallback);

// `key = column`, and where the profile asks it, `column IN (key)` too: there a key column
// compares a TEXT value with the key as a number ('01' = 1), where the literal was compared as
// text. The member of an IN list has no type of its own, as the literal had none.
void add_match(std::string& match, std::string_view key, std::string_view column, const Profile& profile);

// Writes the tables of the CASEs taken and the text that replaces each.
class TableWriter {
 public:
  TableWriter(std::string_view sql, const Options& options, TempNames& names, uint64_t room, CaseLookups& out)
      : sql_(sql), options_(options), names_(names), room_(room), out_(out) {}

  // The subquery for `frame` (case_to_temp_table.cc), its tables added to the setup; nothing
  // once over the room.
  std::optional<std::string> flat(const Frame& frame, Applied& applied);

  // The same for a nested CASE, whose inner CASEs are among `cases`
  // (nested_case_to_temp_table.cc).
  std::optional<std::string> nested(const Frame& frame, const std::deque<Frame>& cases, Applied& applied);

  uint64_t used() const { return used_; }

 private:
  std::string take_name() {
    std::string name = names_.peek();
    names_.take();
    return name;
  }

  std::optional<std::string> fallback(const Frame& frame) const {
    if (frame.else_is_column) return std::string(text_of(sql_, frame.else_column));
    if (frame.else_literal.null) return std::nullopt;
    return literal_text(sql_, frame.else_literal);
  }

  bool add(Statement statement) {
    used_ += statement.sql.size() + 2;
    if (used_ > room_) return false;
    (statement.role == Role::Cleanup ? out_.cleanup : out_.setup).push_back(std::move(statement));
    return true;
  }

  bool write_table(const std::string& table, bool two_keys, const Frame& frame, const std::deque<std::string>& rows,
                   Applied& applied) {
    const auto type = value_type(frame.values, profile_for(options_.dialect), frame.else_is_column);
    std::string create;
    create += kKey;
    create += two_keys ? " BIGINT, " : " BIGINT PRIMARY KEY, ";
    if (two_keys) {
      create += kKey2;
      create += " BIGINT, ";
    }
    create += kValue;
    if (type && !type->empty()) {
      create += ' ';
      create += *type;
    }
    if (two_keys) {
      create += ", PRIMARY KEY (";
      create += kKey;
      create += ", ";
      create += kKey2;
      create += ')';
    }
    if (!add({Role::Setup, profile_for(options_.dialect).create_temp_table(table, create)})) return false;

    std::string head = "INSERT INTO ";
    head += table;
    head += " (";
    head += kKey;
    if (two_keys) {
      head += ", ";
      head += kKey2;
    }
    head += ", ";
    head += kValue;
    head += ") VALUES";
    ChunkWriter fill("", head, "", options_.insert_chunk_size, options_.max_insert_sql_bytes);
    // The DROP still has to fit after the fills.
    const uint64_t drop_size = table.size() + 12;
    if (room_ < used_ + drop_size) return false;
    fill.limit_total(room_ - used_ - drop_size);
    for (const auto& row : rows) fill.add(row, true);
    auto fills = fill.finish();
    if (fill.overflowed()) return false;
    applied.statements += fills.size();
    applied.oversized += fill.oversized();
    for (auto& insert : fills) {
      if (!add({Role::Setup, std::move(insert)})) return false;
    }
    if (auto after = profile_for(options_.dialect).after_fill(table); !after.empty()) {
      if (!add({Role::Setup, std::move(after)})) return false;
    }
    return add({Role::Cleanup, "DROP TABLE " + table});
  }

  std::string_view sql_;
  const Options& options_;
  TempNames& names_;
  uint64_t room_;
  uint64_t used_ = 0;
  CaseLookups& out_;
};


}  // namespace quillet::rewrite::case_parts
