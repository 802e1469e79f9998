#include "rewrite/rewrite.h"

#include <algorithm>

#include "rewrite/case_lookup.h"
#include "rewrite/change.h"
#include "rewrite/in_list_to_temp_table.h"
#include "rewrite/insert_values_split.h"
#include "rewrite/in_place_lists.h"
#include "rewrite/position.h"
#include "rewrite/rule_registry.h"
#include "rewrite/script.h"
#include "rewrite/temp_names.h"
#include "rewrite_rules/rules.h"

namespace quillet::rewrite {
namespace {

constexpr std::string_view kInList = rule_name(Rule::InListToTempTable);
constexpr std::string_view kInsertSplit = rule_name(Rule::InsertValuesSplit);

}  // namespace

std::string describe(const RewriteError& error) {
  if (!error.too_large) return describe(static_cast<const LexError&>(error));
  std::string text = "rewritten SQL would exceed ";
  text += std::to_string(error.output_limit);
  text += " bytes";
  return text;
}

std::expected<Result, RewriteError> rewrite(std::string_view sql, const Options& options) {
  auto script = split_script(sql, options.dialect);
  if (!script) return std::unexpected(RewriteError{std::move(script.error()), false, 0});

  Result result;
  // One statement out per statement in, unless a rule adds some: sized once, a script of many
  // short statements is not held twice while the vector grows.
  result.statements.reserve(script->statements.size());
  result.bytes_in = sql.size();
  result.effort.tokens = script->tokens_read;
  const RuleSet on = choose_rules(options, result);
  const CaseRules case_rules{on.flat_cases, on.nested_cases};
  TempNames names(script->reserved_names);
  TempNames case_names(script->reserved_names, "quillet_case_");
  Locator locator(sql);
  // The in-place rules read a statement before the temporary-table rule does: each keeps its
  // own place so that neither goes back to the top of the script.
  Locator in_place_locator(sql);
  Locator case_locator(sql);
  const uint64_t limit = options.max_output_bytes;
  auto too_large = [&] {
    RewriteError error{};
    error.too_large = true;
    error.output_limit = limit;
    return std::unexpected(std::move(error));
  };
  // result.bytes_out stays within the limit, so this never wraps.
  auto room = [&] { return limit - result.bytes_out; };

  for (const auto& span : script->statements) {
    const size_t first_new = result.statements.size();
    Change change = Change::Kept;
    if (!span.has_data) {
      const Position where = locator.at(span.code_begin);
      const size_t applied_before = result.applied.size();
      std::vector<TextEdit> in_place;
      if (!on.list_forms.empty() && span.has_in_list) {
        in_place = rewrite_lists_in_place(sql, span, options, on.list_forms, in_place_locator, result);
      }
      // A CASE taken holds no parenthesis, so no list, and its tables go around the statement
      // outside those of the lists.
      CaseLookups cases;
      uint64_t case_bytes = 0;
      if ((on.flat_cases || on.nested_cases) && span.has_case) {
        cases = rewrite_cases(sql, span, options, case_rules, script->reserved_names, case_names, case_locator, room(),
                              result);
        if (cases.over_limit) return too_large();
        for (const auto& statement : cases.setup) case_bytes += statement.sql.size() + 2;
        for (const auto& statement : cases.cleanup) case_bytes += statement.sql.size() + 2;
        for (auto& statement : cases.setup) result.statements.push_back(std::move(statement));
        if (!cases.edits.empty()) {
          for (auto& edit : cases.edits) in_place.push_back(std::move(edit));
          std::stable_sort(in_place.begin(), in_place.end(),
                           [](const TextEdit& a, const TextEdit& b) { return a.begin < b.begin; });
        }
      }
      if (on.temp_tables && span.has_in_list) {
        change = rewrite_in_lists(sql, span, options, names, locator, room() - case_bytes, in_place, result);
      } else if (!in_place.empty()) {
        std::string query;
        apply_edits(sql, span.begin, span.end, in_place, query);
        if (span.ends_in_line_comment) query += '\n';
        result.statements.push_back({Role::Query, std::move(query)});
        change = Change::Rewritten;
      }
      for (auto& statement : cases.cleanup) result.statements.push_back(std::move(statement));
      if (change == Change::Rewritten && on.insert_split &&
          would_split_insert(sql, span, script->groups, options, result.effort)) {
        auto applied = [&](std::string_view rule) {
          return std::any_of(result.applied.begin() + applied_before, result.applied.end(),
                             [&](const Applied& entry) { return entry.rule == rule; });
        };
        const char* reason = "the statement's IN lists were rewritten; its rows stay in one INSERT";
        if (applied(kInList)) {
          reason = "the statement's IN lists were moved to temporary tables; its rows stay in one INSERT";
        } else if (applied(rule_name(Rule::CaseToTempTable)) || applied(rule_name(Rule::NestedCaseToTempTable))) {
          reason = "the statement's CASE expressions were moved to temporary tables; its rows stay in one INSERT";
        }
        result.skipped.push_back({std::string(kInsertSplit), reason, where.line, where.column});
      }
      if (change == Change::Kept && on.insert_split) {
        change = split_insert(sql, span, script->groups, options, where, room(), result);
      }
    }
    if (change == Change::OverLimit) return too_large();
    if (change == Change::Kept) {
      // The statement as it stands, bounded by the input's size; checked before it is copied.
      const uint64_t size = span.end - span.begin + (span.ends_in_line_comment ? 1 : 0) + (span.has_data ? 0 : 2);
      if (size > room()) return too_large();
      if (span.ends_in_line_comment) {
        result.statements.push_back({Role::Query, statement_text(sql, span), span.has_data});
      } else {
        result.statements.push_back({Role::Query, {}, span.has_data, sql.substr(span.begin, span.end - span.begin)});
      }
    }
    for (size_t i = first_new; i < result.statements.size(); ++i) {
      const auto& statement = result.statements[i];
      result.bytes_out += statement.text().size() + (statement.inline_data ? 0 : 2);
    }
    if (result.bytes_out > limit) return too_large();
  }
  // Both name sources probe the input's names; the steps bound holds for their sum.
  result.effort.names_probed = names.probes() + case_names.probes();
  return result;
}

std::string to_script(const Result& result) {
  std::string script;
  script.reserve(result.bytes_out);
  for (const auto& statement : result.statements) {
    script += statement.text();
    if (!statement.inline_data) script += ";\n";
  }
  return script;
}

std::string_view role_name(Role role) {
  switch (role) {
    case Role::Setup: return "setup";
    case Role::Query: return "query";
    case Role::Cleanup: return "cleanup";
  }
  return "query";
}

}  // namespace quillet::rewrite
