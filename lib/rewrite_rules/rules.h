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

// What the client and the engine know of each rule. `has_switch`: a rewrite request may turn
// the rule on or off by its name as a setting (the others run only when named in "rules");
// `on_by_default`: what that switch is when nobody sets it. `order`: the engine offers a
// literal IN list to the named rules in this order, from the cheapest result to the dearest
// (ranges, then an array, then a temporary table), and runs the rules of a statement in it.
struct RuleInfo {
  Rule rule;
  std::string_view name;
  bool has_switch;
  bool on_by_default;
  unsigned order;
};

// Indexed by Rule.
inline constexpr std::array<RuleInfo, 6> kRules = {{
    {Rule::DenseIntegerInListCompression, "dense_integer_in_list_compression", false, false, 1},
    {Rule::InListToAnyArray, "in_list_to_any_array", false, false, 2},
    {Rule::InListToTempTable, "in_list_to_temp_table", true, true, 4},
    {Rule::InsertValuesSplit, "insert_values_split", true, true, 5},
    {Rule::CaseToTempTable, "case_to_temp_table", true, false, 3},
    {Rule::NestedCaseToTempTable, "nested_case_to_temp_table", true, false, 3},
}};

constexpr const RuleInfo& rule_info(Rule rule) { return kRules[static_cast<size_t>(rule)]; }

constexpr std::string_view rule_name(Rule rule) { return rule_info(rule).name; }

// Exact match only.
constexpr std::optional<Rule> find_rule(std::string_view name) {
  for (const auto& info : kRules) {
    if (name == info.name) return info.rule;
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
  for (size_t i = 0; i < kRules.size(); ++i) {
    if (static_cast<size_t>(kRules[i].rule) != i) return false;
  }
  return true;
}
static_assert(indexed_by_rule(), "kRules must list the rules in their declared order");
}  // namespace rules_detail

}  // namespace quillet
