#pragma once

// The rewrite rules, dialect names and setting defaults that the client and the service share:
// the names are how they travel on the wire, so both ends read them from here.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace quillet {

// Declared in the order the rules are documented.
enum class Rule {
  DenseIntegerInListCompression,
  InListToAnyArray,
  InListToTempTable,
  InsertValuesSplit,
  CaseToTempTable,
  NestedCaseToTempTable,
};

// Indexed by Rule.
inline constexpr std::array<std::pair<Rule, std::string_view>, 6> kRuleNames = {{
    {Rule::DenseIntegerInListCompression, "dense_integer_in_list_compression"},
    {Rule::InListToAnyArray, "in_list_to_any_array"},
    {Rule::InListToTempTable, "in_list_to_temp_table"},
    {Rule::InsertValuesSplit, "insert_values_split"},
    {Rule::CaseToTempTable, "case_to_temp_table"},
    {Rule::NestedCaseToTempTable, "nested_case_to_temp_table"},
}};

constexpr std::string_view rule_name(Rule rule) { return kRuleNames[static_cast<size_t>(rule)].second; }

// Exact match only.
constexpr std::optional<Rule> find_rule(std::string_view name) {
  for (const auto& [rule, rule_name] : kRuleNames) {
    if (name == rule_name) return rule;
  }
  return std::nullopt;
}

// The "dialect" member of a rewrite request names the target engine with one of these.
namespace dialect_names {
inline constexpr std::string_view kSqlite = "sqlite";
inline constexpr std::string_view kPostgres = "postgres";
inline constexpr std::string_view kClickHouse = "click_house";
}  // namespace dialect_names

// What a rewrite uses for a setting nobody gave.
namespace rewrite_defaults {
inline constexpr uint64_t kMinInListItems = 1000;
inline constexpr uint64_t kInsertChunkSize = 1000;
inline constexpr uint64_t kMaxInsertSqlBytes = 0;  // no bound on bytes
}  // namespace rewrite_defaults

// The fewest items a list needs to be rewritten: a min_in_list_items of 0 takes every list. A
// destination's min_in_list_items of 0 means otherwise, rewriting off, and its proxy never
// comes here with it: stored destinations and the client's grammar rely on both meanings.
constexpr uint64_t in_list_threshold(uint64_t min_in_list_items) {
  return min_in_list_items == 0 ? 1 : min_in_list_items;
}

namespace rules_detail {
constexpr bool indexed_by_rule() {
  for (size_t i = 0; i < kRuleNames.size(); ++i) {
    if (static_cast<size_t>(kRuleNames[i].first) != i) return false;
  }
  return true;
}
static_assert(indexed_by_rule(), "kRuleNames must list the rules in their declared order");
}  // namespace rules_detail

}  // namespace quillet
