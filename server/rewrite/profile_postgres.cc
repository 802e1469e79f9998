// PostgreSQL.

#include "rewrite/profile.h"

namespace quillet::rewrite {
namespace {

// Holds no state; it answers the rules' questions with PostgreSQL's text, types and refusals. What
// it does not override keeps the base class's answer, so neither arrays nor CASE lookups are
// refused here.
class Postgres final : public Profile {
 public:
  // The planner knows nothing of a new table's contents until it is analysed.
  std::string after_fill(std::string_view table) const override {
    std::string analyze = "ANALYZE ";
    analyze += table;
    return analyze;
  }

  const char* temp_table_refusal(bool negated) const override {
    return negated ? "PostgreSQL hashes NOT IN over a subquery only while it fits work_mem and otherwise runs "
                     "it far slower than the literal list"
                   : nullptr;
  }

  std::string subplan_refusal() const override {
    return "PostgreSQL IN over a subquery outside a plain AND of WHERE conditions (under OR, NOT or CASE, in a "
           "select list, SET or function argument) runs as a subplan that is hashed only while it fits work_mem and "
           "otherwise runs far slower than the literal list";
  }

  // Parallel workers never read temporary tables: below Options::postgres_temp_table_min_items
  // the literal list's parallel scan wins (bench/postgres_rewrite.py).
  std::string temp_table_floor_refusal(uint64_t items, const Options& options) const override {
    // A floor of 0 lets every list through, as the count is unsigned.
    if (items >= options.postgres_temp_table_min_items) return {};
    std::string reason = "on PostgreSQL a temporary table pays only from ";
    reason += std::to_string(options.postgres_temp_table_min_items);
    reason += " items: parallel workers never read temporary tables, and below that the literal list's parallel "
              "scan is faster";
    return reason;
  }

  std::expected<std::string, std::string> column_type(const ListSummary& list) const override {
    if (auto refused = mixed_or_null_refusal(list); !refused.empty()) return std::unexpected(std::move(refused));
    if (list.strings > 0) return std::unexpected(quoted_literal_refusal());
    // One item with a point, an exponent or a size beyond 64 bits makes the whole column NUMERIC,
    // because all items share it: 1, 2 and 2.5 are stored as NUMERIC.
    if (list.decimals > 0 || list.exponents > 0 || list.beyond_int64) return std::string("NUMERIC");
    return std::string("BIGINT");
  }

  // A numeric or floating-point column holds values between two integers that no item
  // matches; for an integer column the test always holds.
  std::string range_test(std::string_view column, int64_t low, int64_t high) const override {
    // For bounds 1 to 5, the value 2.5 passes BETWEEN but differs from trunc(2.5) = 2, so it is
    // rejected. No parentheses are needed around the text when such tests are joined by OR, since
    // AND binds tighter.
    std::string text(column);
    text += " BETWEEN " + std::to_string(low) + " AND " + std::to_string(high) + " AND ";
    text += column;
    text += " = trunc(";
    text += column;
    text += ')';
    return text;
  }

  const char* ranges_not_in_refusal() const override {
    return "PostgreSQL tests NOT IN over a literal list with one hash lookup per row, and measured faster than "
           "ranges tested one after another; NOT IN is kept";
  }

  // NUMERIC holds integers beyond 64 bits and decimal fractions exactly, which a binary
  // floating-point type would not.
  std::expected<std::string, std::string> inexact_case_results_type() const override {
    return std::string("NUMERIC");
  }

  // The key is matched by plain equality alone, as in quillet_k = a, without the added IN that the
  // dialect-free output carries.
  bool key_match_untyped() const override { return false; }
};

}  // namespace

const Profile& postgres_profile() {
  // Built on the first call and kept until the program ends, so callers may hold on to the
  // reference.
  static const Postgres profile;
  return profile;
}

}  // namespace quillet::rewrite
