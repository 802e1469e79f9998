#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "rewrite/dialect.h"
#include "rewrite/literal_list.h"
#include "rewrite/result.h"

namespace quillet::rewrite {

// What a rule needs to know of the engine it writes for: its DDL and ANALYZE text, its type names
// and guard forms, the refusals that hold there with their reasons, and the measured floors
// that apply there. One file per target (profile_none.cc, profile_sqlite.cc,
// profile_postgres.cc, profile_clickhouse.cc); the rules ask the profile and hold no dialect
// branch of their own.
class Profile {
 public:
  virtual ~Profile() = default;

  // ---- Reading the script
  // SQLite's REPLACE INTO is an INSERT.
  virtual bool replace_is_insert() const { return false; }
  // ClickHouse's INSERT ... FORMAT name is followed by its data, up to the end of the input.
  virtual bool insert_inline_data() const { return false; }

  // ---- Temporary tables
  // CREATE TEMPORARY TABLE `name` (`columns`).
  std::string create_temp_table(std::string_view name, std::string_view columns) const;
  // What runs once a temporary table is filled, before the query reads it ("" for nothing).
  virtual std::string after_fill(std::string_view /*table*/) const { return {}; }

  // ---- insert_values_split
  // RETURNING and ON CONFLICT may follow the rows.
  virtual bool upsert_clauses() const { return true; }
  // ON CONFLICT DO UPDATE acts row by row, so chunks keep its meaning.
  virtual bool conflict_update_per_row() const { return false; }

  // ---- in_list_to_temp_table
  // Why a list that qualifies by size stays, whatever it holds; nullptr when it may move.
  virtual const char* temp_table_refusal(bool negated) const = 0;
  // Why a list that is not a plain conjunct of a WHERE clause stays; "" where IN over a
  // subquery is hashed wherever it stands.
  virtual std::string subplan_refusal() const = 0;
  // Why a list of `items` items is too short for a temporary table to pay; "" when it is not.
  virtual std::string temp_table_floor_refusal(uint64_t /*items*/, const Options& /*options*/) const { return {}; }
  // The temporary table's column type for a list, or why there is none.
  virtual std::expected<std::string, std::string> column_type(const ListSummary& list) const = 0;
  // The table copies the type of the column the list is compared with from the table the
  // statement reads (see profile_clickhouse.cc); the list must then be compared with a plain
  // column of that one table, and its numbers are checked as they go in.
  virtual bool copies_column_type() const { return false; }
  // Why a list stays although it qualifies, where the table copies its column's type; "" when
  // it moves. `left_column` says whether the left side is a plain column.
  virtual std::string copied_type_refusal(const ListSummary& /*list*/, bool /*left_column*/) const { return {}; }
  // Why the lists of a statement that does not read exactly one table stay.
  virtual const char* one_table_refusal() const { return ""; }
  // The CREATE of a table that copies its column's type: `column` AS v, and `checked_type`'s
  // conversion of the literal AS o when non-empty, from `table`.
  virtual std::string create_copied_table(std::string_view /*name*/, std::string_view /*column*/,
                                          std::string_view /*checked_type*/, std::string_view /*table*/) const {
    return {};
  }
  // Whether the literals' type is checked against what the column made of them ("" when not).
  virtual std::string checked_type(const std::string& /*type*/) const { return {}; }
  // What is written before IN for a subquery over the temporary table ("" for nothing).
  virtual std::string_view before_in_subquery(bool /*already_global*/) const { return {}; }
  // The value the subquery selects from the table's column v.
  virtual std::string_view subquery_value() const { return "v"; }

  // ---- dense_integer_in_list_compression
  // One range's test: `column` BETWEEN low AND high, with the guard that keeps it to integers.
  virtual std::string range_test(std::string_view column, int64_t low, int64_t high) const = 0;
  // Why NOT IN stays as a list; nullptr where ranges may take it.
  virtual const char* ranges_not_in_refusal() const { return nullptr; }
  // Why `ranges` ranges standing for `in_ranges` items do not pay; "" when they do.
  virtual std::string ranges_floor_refusal(uint64_t /*in_ranges*/, uint64_t /*ranges*/,
                                           const Options& /*options*/) const {
    return {};
  }
  // The whole test in place of the list: `tests` joined by OR, negated for NOT IN. `column` and
  // `item`, one of the list's values, are there for an engine whose IN treats a NULL on the left
  // in its own way.
  virtual std::string ranges_expression(std::string_view column, int64_t item, const std::string& tests,
                                        bool negated) const;

  // ---- in_list_to_any_array
  // Why the engine gets no array; nullptr where it does.
  virtual const char* array_refusal() const { return nullptr; }

  // ---- case_to_temp_table, nested_case_to_temp_table
  // Why no CASE becomes a lookup; nullptr where one may.
  virtual const char* case_refusal() const { return nullptr; }
  // The results' column has no declared type: each value keeps its literal's own.
  virtual bool untyped_case_results() const { return false; }
  // The type of results with a point, an exponent or beyond 64 bits, or why there is none.
  virtual std::expected<std::string, std::string> inexact_case_results_type() const = 0;
  // The lookup's key must also be matched with IN, which gives it no type of its own (see
  // profile_sqlite.cc).
  virtual bool key_match_untyped() const { return true; }
};

// A range over the value as a 64-bit integer, which must then equal that integer as it would
// have equalled an item (see profile_sqlite.cc): the guard of SQLite and of no dialect.
std::string cast_range_test(std::string_view column, int64_t low, int64_t high);

// The profile of a target engine.
const Profile& profile_for(Dialect dialect);

}  // namespace quillet::rewrite
