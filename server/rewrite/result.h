#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rewrite/dialect.h"
#include "rewrite_rules/rules.h"

namespace quillet::rewrite {

struct Options {
  Dialect dialect{};  // no dialect
  // 0 counts as 1: any literal list qualifies (a destination's 0, by contrast, turns its proxy's
  // rewriting off; see in_list_threshold).
  uint64_t min_in_list_items = rewrite_defaults::kMinInListItems;
  // Rows per INSERT; 0 sets no bound on rows.
  uint64_t insert_chunk_size = rewrite_defaults::kInsertChunkSize;
  // Bytes per INSERT; 0 sets no bound on bytes.
  uint64_t max_insert_sql_bytes = rewrite_defaults::kMaxInsertSqlBytes;
  // On PostgreSQL a list moves to a temporary table only from this many items: temporary tables
  // are never read by parallel workers, and below it the literal list's parallel scan wins
  // (measured with bench/postgres_rewrite.py). 0 lifts the floor.
  uint64_t postgres_temp_table_min_items = 250000;
  // On ClickHouse, ranges must stand for this many of a list's items each on average: each range
  // tests every row, where the list costs its parsing, about 5 microseconds an item (measured
  // with bench/clickhouse_rewrite.py over 2,000,000 rows). 0 lifts the floor.
  uint64_t clickhouse_items_per_range = 4000;
  // A CASE becomes a lookup only where a row is compared with this many arms: at 100 and 300 arms
  // the lookup took 6 to 13 times the CASE's time on PostgreSQL, whose planner then reads the small
  // table whole for each row, and 100 arms 1.5 to 2.2 times on SQLite (bench/postgres_case.py,
  // bench/sqlite_case.py); at 1,000 it took a third to a half. 0 lifts the floor.
  uint64_t case_lookup_min_arms = 1000;
  // The rules' switches (see kRules in rewrite_rules/rules.h).
  bool in_list_to_temp_table = rule_info(Rule::InListToTempTable).on_by_default;
  bool insert_values_split = rule_info(Rule::InsertValuesSplit).on_by_default;
  bool case_to_temp_table = rule_info(Rule::CaseToTempTable).on_by_default;
  bool nested_case_to_temp_table = rule_info(Rule::NestedCaseToTempTable).on_by_default;
  // When present, exactly the rules named here apply and the switches above are ignored.
  std::optional<std::vector<std::string>> rules;
  // The largest script form (Result::bytes_out) the rewrite may produce: past it the rewrite
  // stops and fails rather than build it.
  uint64_t max_output_bytes = std::numeric_limits<uint64_t>::max();
};

enum class Role { Setup, Query, Cleanup };

struct Statement {
  Role role;
  // The text the rewrite wrote; empty for a statement that stands as in the input.
  std::string sql;
  // Ends in a ClickHouse INSERT's inline data, which a terminator would become part of: it is
  // the script's last statement and written without one.
  bool inline_data = false;
  // A statement that stands as in the input is that span of the SQL given to rewrite(), not a
  // copy of it (a script of short statements would cost over twice its size in strings of their
  // own), so a result must not outlive that SQL.
  std::string_view source{};

  std::string_view text() const { return source.data() != nullptr ? source : std::string_view(sql); }
};

// A place where a rule changed the input.
struct Applied {
  std::string rule;
  std::string temp_table;  // empty for rules that create none
  uint64_t items = 0;      // list items or VALUES rows
  uint64_t statements = 0; // INSERTs written: fills of the temporary table, or chunks
  uint64_t oversized = 0;  // rows that alone exceed max_insert_sql_bytes and stand alone
  size_t line = 0;
  size_t column = 0;
  std::string note;        // empty, or what the caller should know about the result
};

// A place where a rule could have applied and did not, or a requested rule that does nothing.
// Line and column are 0 when the reason concerns no place in the input.
struct Skipped {
  std::string rule;
  std::string reason;
  size_t line = 0;
  size_t column = 0;
};

// What a rewrite cost, in steps that grow with the input as the time taken does.
struct Effort {
  uint64_t tokens = 0;        // tokens read, each reading of the same token counted
  uint64_t names_probed = 0;  // generated names looked up among the input's own
};

struct Result {
  std::vector<Statement> statements;
  std::vector<Applied> applied;
  std::vector<Skipped> skipped;
  uint64_t bytes_in = 0;
  uint64_t bytes_out = 0;  // size of the script form
  Effort effort;
};

}  // namespace quillet::rewrite
