/*
 * Decides which rules a rewrite runs and in what order. choose_rules() marks the wanted rules in
 * an array indexed by Rule, walks the rules sorted by their order field, and calls the
 * kRuleRegistry entry of each marked one to fill the RuleSet.
 */
#include "rewrite/rule_registry.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "rewrite/dense_integer_in_list_compression.h"
#include "rewrite/in_list_to_any_array.h"

namespace quillet::rewrite {

// Entries must stand in the order of the Rule values: a swapped pair still compiles but turns on
// the wrong rule, and a missing one leaves a null pointer at the end.
const std::array<RegisterRule, kRules.size()> kRuleRegistry = {
    // DenseIntegerInListCompression
    [](RuleSet& set) { set.list_forms.push_back({Rule::DenseIntegerInListCompression, compress_list}); },
    // InListToAnyArray
    [](RuleSet& set) { set.list_forms.push_back({Rule::InListToAnyArray, any_array_list}); },
    // InListToTempTable
    [](RuleSet& set) { set.temp_tables = true; },
    // InsertValuesSplit
    [](RuleSet& set) { set.insert_split = true; },
    // CaseToTempTable
    [](RuleSet& set) { set.flat_cases = true; },
    // NestedCaseToTempTable
    [](RuleSet& set) { set.nested_cases = true; },
};

RuleSet choose_rules(const Options& options, Result& result) {
  std::array<bool, kRules.size()> on{};
  if (!options.rules) {
    for (const auto& info : kRules) {
      // A rule without a switch stays off here and can be turned on only by name.
      if (auto member = rule_switch(info.rule)) on[static_cast<size_t>(info.rule)] = options.*member;
    }
  } else {
    std::vector<std::string_view> seen;
    for (const auto& name : *options.rules) {
      // Skipping repeats also keeps an unknown name given twice from being reported twice.
      if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
      seen.push_back(name);
      if (const auto rule = find_rule(name)) {
        on[static_cast<size_t>(*rule)] = true;
      } else {
        result.skipped.push_back({name, "unknown rule", 0, 0});
      }
    }
  }
  std::array<RuleInfo, kRules.size()> in_order = kRules;
  std::stable_sort(in_order.begin(), in_order.end(),
                   [](const RuleInfo& a, const RuleInfo& b) { return a.order < b.order; });
  RuleSet set;
  // The order matters for list_forms, which are appended; the other entries only set flags. The
  // order of names in Options::rules has no effect.
  for (const auto& info : in_order) {
    if (on[static_cast<size_t>(info.rule)]) kRuleRegistry[static_cast<size_t>(info.rule)](set);
  }
  return set;
}

}  // namespace quillet::rewrite
