// SQLite.

#include "rewrite/profile.h"

namespace quillet::rewrite {
namespace {

class Sqlite final : public Profile {
 public:
  bool replace_is_insert() const override { return true; }
  // ON CONFLICT DO UPDATE is applied row by row anyway.
  bool conflict_update_per_row() const override { return true; }

  const char* temp_table_refusal(bool /*negated*/) const override {
    return "on SQLite a temporary table is never faster than the literal list";
  }

  // Never asked: every list stays for the reason above.
  std::string subplan_refusal() const override {
    return "without a dialect, as on PostgreSQL, IN over a subquery outside a plain AND of WHERE conditions (under "
           "OR, NOT or CASE, in a select list, SET or function argument) runs as a subplan that is hashed only while "
           "it fits work_mem and otherwise runs far slower than the literal list";
  }

  std::expected<std::string, std::string> column_type(const ListSummary& list) const override {
    return standard_column_type(list);
  }

  // SQLite compares a TEXT column with the list's integers as text ('2' matches, '02' does
  // not), but would compare it with a range's bounds as text too, where '60' sorts after '500'.
  // The range is taken over the value as an integer, and the value must then match that
  // integer as it would match the item: IN gives the items of its list no affinity.
  std::string range_test(std::string_view column, int64_t low, int64_t high) const override {
    return cast_range_test(column, low, high);
  }

  const char* array_refusal() const override { return "SQLite has no arrays"; }

  // A column of no declared type keeps each value as it was given, as the CASE returned the
  // literal itself.
  bool untyped_case_results() const override { return true; }

  std::expected<std::string, std::string> inexact_case_results_type() const override { return std::string(); }

  // A key column compares a TEXT value with the key as a number ('01' = 1), where the literal
  // was compared as text: the value must also equal the key as a member of an IN list, which
  // like the literal has no type of its own. The probe still uses the key's index.
  bool key_match_untyped() const override { return true; }
};

}  // namespace

const Profile& sqlite_profile() {
  static const Sqlite profile;
  return profile;
}

}  // namespace quillet::rewrite
