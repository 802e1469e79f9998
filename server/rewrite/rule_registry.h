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
bool Options::*rule_switch(Rule rule);

// The rules `options` turn on, registered in kRules' order: those named in Options::rules (a
// name given twice runs once; an unknown name is reported in result.skipped), or else those
// whose switches are on.
RuleSet choose_rules(const Options& options, Result& result);

}  // namespace quillet::rewrite
