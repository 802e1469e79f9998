// No dialect: standard SQL whose output must read the same on SQLite and PostgreSQL alike.

#include "rewrite/profile.h"

namespace quillet::rewrite {
namespace {

class NoDialect final : public Profile {
 public:
  const char* temp_table_refusal(bool negated) const override {
    return negated ? "without a dialect NOT IN is kept: over a subquery some engines (PostgreSQL beyond "
                     "work_mem) stop hashing it and run far slower than the literal list"
                   : nullptr;
  }

  std::string subplan_refusal() const override {
    return "without a dialect, as on PostgreSQL, IN over a subquery outside a plain AND of WHERE conditions (under "
           "OR, NOT or CASE, in a select list, SET or function argument) runs as a subplan that is hashed only while "
           "it fits work_mem and otherwise runs far slower than the literal list";
  }

  std::expected<std::string, std::string> column_type(const ListSummary& list) const override {
    return standard_column_type(list);
  }

  // The column's type must not sway the comparison: on SQLite a BIGINT column would lend a
  // text column numeric affinity ('01' = 1), which the literals did not. Unary plus keeps the
  // value and drops the affinity; elsewhere it changes nothing.
  std::string_view subquery_value() const override { return "+v"; }

  // As on SQLite (see profile_sqlite.cc), which the output must also run on.
  std::string range_test(std::string_view column, int64_t low, int64_t high) const override {
    return cast_range_test(column, low, high);
  }

  const char* ranges_not_in_refusal() const override {
    return "PostgreSQL tests NOT IN over a literal list with one hash lookup per row, and measured faster than "
           "ranges tested one after another; NOT IN is kept";
  }

  const char* array_refusal() const override {
    return "without a dialect the SQL must also run on SQLite, which has no arrays";
  }

  std::expected<std::string, std::string> inexact_case_results_type() const override {
    return std::unexpected(
        "without a dialect, results with a point, an exponent or beyond 64 bits have no column type that SQLite and "
        "PostgreSQL both return as the literal was");
  }
};

}  // namespace

const Profile& no_dialect_profile() {
  static const NoDialect profile;
  return profile;
}

}  // namespace quillet::rewrite
