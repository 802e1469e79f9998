// ClickHouse.

#include "rewrite/profile.h"

namespace quillet::rewrite {
namespace {

class ClickHouse final : public Profile {
 public:
  bool insert_inline_data() const override { return true; }
  // Nothing after the rows is known to be safe to repeat on each chunk.
  bool upsert_clauses() const override { return false; }

  const char* temp_table_refusal(bool /*negated*/) const override { return nullptr; }
  // IN over a subquery is a hash set wherever it stands.
  std::string subplan_refusal() const override { return {}; }

  // The type the table reads the literals as, NULLs aside (ClickHouse passes over a NULL in a
  // literal list, and so do the fills): the table's own column takes the type of the column the
  // list is compared with, and this one only checks the values that land in it.
  std::expected<std::string, std::string> column_type(const ListSummary& list) const override {
    if (auto refused = mixed_or_null_refusal(list); !refused.empty()) return std::unexpected(std::move(refused));
    if (list.strings > 0) return std::string("String");
    // ClickHouse reads a literal with a point or an exponent as Float64.
    if (list.decimals > 0 || list.exponents > 0) return std::string("Float64");
    if (!list.beyond_int64) return std::string("Int64");
    if (!list.negative && !list.beyond_uint64) return std::string("UInt64");
    return std::unexpected("the list holds integers beyond 64 bits");
  }

  // IN over a subquery wants a column of exactly the left side's type, where a literal list is
  // converted to it: the table copies that type from the database.
  bool copies_column_type() const override { return true; }

  std::string copied_type_refusal(const ListSummary& list, bool left_column) const override {
    if (!left_column) {
      return "on ClickHouse the temporary table takes the type of the column the list is compared with, and the "
             "left side is not a plain column";
    }
    if (list.decimals > 0 || list.exponents > 0) {
      return "on ClickHouse a number with a point or an exponent matches only where it converts exactly to the "
             "column's type, which filling a temporary table does not check";
    }
    return {};
  }

  const char* one_table_refusal() const override {
    return "on ClickHouse the temporary table takes its column's type from the table the statement reads, and the "
           "statement does not read exactly one table";
  }

  // Filling the table converts each literal to the column's type, but an integer out of the
  // type's range wraps around where the literal list passes it over: so integers are also kept
  // as read, in `o`, and only the values that survived the conversion unchanged are compared with.
  std::string create_copied_table(std::string_view name, std::string_view column, std::string_view checked_type,
                                  std::string_view table) const override {
    std::string create = "CREATE TEMPORARY TABLE ";
    create += name;
    create += " ENGINE = Memory AS SELECT ";
    create += column;
    create += " AS v";
    if (!checked_type.empty()) {
      create += ", to";
      create += checked_type;
      create += "(0) AS o";
    }
    create += " FROM ";
    create += table;
    create += " LIMIT 0";
    return create;
  }

  std::string checked_type(const std::string& type) const override { return type == "String" ? "" : type; }

  // On a Distributed table a plain IN runs the subquery on each shard, where the temporary
  // table does not exist; GLOBAL IN ships its rows along.
  std::string_view before_in_subquery(bool already_global) const override {
    return already_global ? std::string_view() : std::string_view("GLOBAL ");
  }

  std::string range_test(std::string_view column, int64_t low, int64_t high) const override {
    std::string text(column);
    text += " BETWEEN " + std::to_string(low) + " AND " + std::to_string(high) + " AND ";
    text += column;
    text += " = floor(";
    text += column;
    text += ')';
    return text;
  }

  // A range costs a test of every row, about 6 ms over 2,000,000 rows, where the list costs its
  // parsing, about 5 microseconds an item: 24 ranges of 10,000 items in all took 1.7 to 3.3
  // times the list's time, 24 of 100,000 items 0.2 to 0.4 (bench/clickhouse_rewrite.py).
  std::string ranges_floor_refusal(uint64_t in_ranges, uint64_t ranges, const Options& options) const override {
    if (in_ranges >= options.clickhouse_items_per_range * ranges) return {};
    return "on ClickHouse each range is a test of every row, which pays only where the ranges stand for " +
           std::to_string(options.clickhouse_items_per_range) + " items each on average, whose parsing it saves";
  }

  // A NULL on the left makes a range NULL, while IN gives what the server's version gives: 0 on
  // 18.16 (and NOT IN 1, both UInt8), NULL on current servers (Nullable(UInt8)). So the ranges
  // sit in ifNull(…, 0), beside an IN of one of the list's own items, which brings that version's
  // answer for NULL and is right for every other value.
  std::string ranges_expression(std::string_view column, int64_t item, const std::string& tests,
                                bool negated) const override {
    std::string text = negated ? "(NOT (" : "(";
    text += column;
    text += " IN (" + std::to_string(item) + ") OR ifNull(" + tests + ", 0))";
    if (negated) text += ')';
    return text;
  }

  const char* array_refusal() const override {
    return "ClickHouse already builds a hash set from a literal IN list, while has() over an array scans the "
           "array for each row, and the array's element type comes from its literals rather than the column";
  }

  const char* case_refusal() const override {
    return "ClickHouse 18.16 runs no correlated subquery, and its LEFT JOIN fills a missing key with 0 or '' rather "
           "than the ELSE or NULL, so a lookup cannot keep the CASE's meaning there";
  }

  // Never asked: every CASE stays for the reason above.
  std::expected<std::string, std::string> inexact_case_results_type() const override {
    return std::unexpected("ClickHouse takes no CASE lookup");
  }
};

}  // namespace

const Profile& clickhouse_profile() {
  static const ClickHouse profile;
  return profile;
}

}  // namespace quillet::rewrite
