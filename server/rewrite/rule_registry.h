#pragma once

#include <array>
#include <utility>
#include <vector>

#include "rewrite/list_form.h"
#include "rewrite/result.h"
#include "rewrite_rules/rules.h"

namespace quillet::rewrite {

// What one rewrite runs, as the rules' registering functions leave it.
struct RuleSet {
  // The rules offered a literal IN list where it stands, in their order: the first that takes a
  // list writes it.
  std::vector<std::pair<Rule, ListForm>> list_forms;
  bool temp_tables = false;   // in_list_to_temp_table
  bool insert_split = false;  // insert_values_split
  bool flat_cases = false;    // case_to_temp_table
  bool nested_cases = false;  // nested_case_to_temp_table
};

using RegisterRule = void (*)(RuleSet& set);

// Indexed by Rule: the function that adds each rule to a RuleSet.
extern const std::array<RegisterRule, kRules.size()> kRuleRegistry;

// The Options member that switches a rule on and off, or nullptr for a rule without a switch.
constexpr bool Options::*rule_switch(Rule rule) {
  switch (rule) {
    case Rule::InListToTempTable: return &Options::in_list_to_temp_table;
    case Rule::InsertValuesSplit: return &Options::insert_values_split;
    case Rule::CaseToTempTable: return &Options::case_to_temp_table;
    case Rule::NestedCaseToTempTable: return &Options::nested_case_to_temp_table;
    case Rule::DenseIntegerInListCompression:
    case Rule::InListToAnyArray: break;
  }
  return nullptr;
}

namespace rule_registry_detail {
constexpr bool switches_agree() {
  for (const auto& info : kRules) {
    if ((rule_switch(info.rule) != nullptr) != info.has_switch) return false;
  }
  return true;
}
static_assert(switches_agree(), "rule_switch() must give a member exactly for the rules kRules says have a switch");
}  // namespace rule_registry_detail

// The rules `options` turn on, registered in kRules' order: those named in Options::rules (a
// name given twice runs once; an unknown name is reported in result.skipped), or else those
// whose switches are on.
RuleSet choose_rules(const Options& options, Result& result);

}  // namespace quillet::rewrite
