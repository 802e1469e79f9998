/*
 * Turns a script into a list of statements to run, one source statement at a time, within a byte
 * limit. rewrite() has StatementPass read the script on behalf of the subscribed rules, then takes
 * their edits and their setup and cleanup statements for the statement just read. The INSERT split
 * is tried only where no other rule changed the statement, and an unchanged statement is passed on
 * as it stands. Result gathers statements, reports and counts along the way. to_script() joins the
 * statements with the same terminators that rewrite() counted, so its length equals bytes_out.
 */
#include "rewrite/rewrite.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <unordered_set>

#include "rewrite/case_lookup.h"
#include "rewrite/change.h"
#include "rewrite/edits.h"
#include "rewrite/in_list_to_temp_table.h"
#include "rewrite/in_place_lists.h"
#include "rewrite/insert_values_split.h"
#include "rewrite/position.h"
#include "rewrite/rule_registry.h"
#include "rewrite/script.h"
#include "rewrite/statement_pass.h"
#include "rewrite/temp_names.h"
#include "rewrite_rules/rules.h"

namespace quillet::rewrite {
namespace {

constexpr std::string_view kInsertSplit = rule_name(Rule::InsertValuesSplit);

// Whether the text holds "quillet_" in any case: only then may the input use a name the rules
// generate, and its names must be read before the first is chosen.
bool mentions_generated_names(std::string_view sql) {
  // The first letter is left out because memchr finds it, in one scan per case; the rest is
  // compared with ASCII capitals folded. In "xQuillet_1" the scan for 'q' finds nothing, and the
  // scan for 'Q' stops at offset 1 and matches from offset 2.
  constexpr std::string_view kRest = "uillet_";
  for (const char first : {'q', 'Q'}) {
    const char* at = sql.data();
    const char* const end = sql.data() + sql.size();
    while (at < end) {
      at = static_cast<const char*>(std::memchr(at, first, static_cast<size_t>(end - at)));
      if (at == nullptr) break;
      ++at;
      // With fewer than seven characters left, no later hit of this letter can match either;
      // stopping here also keeps at[i] inside the text.
      if (static_cast<size_t>(end - at) < kRest.size()) break;
      bool same = true;
      for (size_t i = 0; i < kRest.size() && same; ++i) {
        const char c = at[i];
        same = (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == kRest[i];
      }
      if (same) return true;
    }
  }
  return false;
}

RewriteError lex_error(const LexError& error) { return RewriteError{error, false, 0}; }

}  // namespace

std::string describe(const RewriteError& error) {
  // The cast picks the LexError overload; without it this function would call itself without end.
  if (!error.too_large) return describe(static_cast<const LexError&>(error));
  std::string text = "rewritten SQL would exceed ";
  text += std::to_string(error.output_limit);
  text += " bytes";
  return text;
}

std::expected<Result, RewriteError> rewrite(std::string_view sql, const Options& options) {
  Result result;
  result.bytes_in = sql.size();
  const RuleSet on = choose_rules(options, result);
  // The input's names that generated ones must keep clear of. Read ahead only where the input
  // may hold one: otherwise the script is read once.
  std::unordered_set<std::string> reserved;
  if (mentions_generated_names(sql)) {
    auto script = split_script(sql, options.dialect);
    if (!script) return std::unexpected(lex_error(script.error()));
    reserved = std::move(script->reserved_names);
    // The pass adds its own count at the end, so a script read twice reports the tokens of both
    // readings.
    result.effort.tokens += script->tokens_read;
  }
  const Profile& profile = profile_for(options.dialect);
  StatementPass pass(sql, options.dialect,
                     {.conjuncts = on.temp_tables, .read_table = on.temp_tables && profile.copies_column_type()});
  TempNames names(reserved);
  TempNames case_names(reserved, "quillet_case_");
  Locator locator(sql);
  Locator case_locator(sql);

  // The rules, subscribed in the order in which a list is offered to them.
  std::optional<InPlaceLists> in_place;
  std::optional<InListToTempTable> temp_tables;
  std::optional<CaseLookup> cases;
  std::optional<InsertValuesSplit> insert_split;
  if (!on.list_forms.empty()) pass.subscribe(in_place.emplace(sql, options, on.list_forms));
  // Has to follow the line above, since in_place.has_value() is evaluated here.
  if (on.temp_tables) pass.subscribe(temp_tables.emplace(pass, sql, options, names, in_place.has_value()));
  if (on.flat_cases || on.nested_cases) {
    pass.subscribe(
        cases.emplace(sql, options, CaseRules{on.flat_cases, on.nested_cases}, reserved, case_names, case_locator));
  }
  if (on.insert_split) pass.subscribe(insert_split.emplace(sql, options));

  const uint64_t limit = options.max_output_bytes;
  // result.bytes_out stays within the limit, so this never wraps.
  auto room = [&] { return limit - result.bytes_out; };
  // Past the limit the rest is still read, for an error that comes first.
  auto too_large = [&]() -> std::expected<Result, RewriteError> {
    pass.skip_rest();
    if (pass.error()) return std::unexpected(lex_error(*pass.error()));
    RewriteError error{};
    error.too_large = true;
    error.output_limit = limit;
    return std::unexpected(std::move(error));
  };

  for (;;) {
    // Set before next() reads the statement, so the rule knows while reading what earlier
    // statements have left.
    if (temp_tables) temp_tables->set_room(room());
    const auto next = pass.next();
    if (!next) break;
    const StatementSpan& span = *next;
    // Statements from this index on come from the current source statement; they are added to
    // bytes_out at the end of the turn.
    const size_t first_new = result.statements.size();
    Change change = Change::Kept;
    if (!span.has_data) {
      const Position where = locator.at(span.code_begin);
      // Marks where this statement's entries in result.applied begin, so that rules applied to
      // earlier statements do not affect the reason given below.
      const size_t applied_before = result.applied.size();
      StatementEdits edits;
      if (in_place) edits.add(in_place->take(result));
      // A CASE taken holds no parenthesis, so no list, and its tables go around the statement
      // outside those of the lists.
      CaseLookups lookups;
      if (cases) {
        lookups = cases->take(room(), result);
        if (lookups.over_limit) return too_large();
        for (auto& statement : lookups.setup) result.statements.push_back(std::move(statement));
        edits.add(std::move(lookups.edits));
      }
      std::vector<TextEdit> list_edits;
      std::vector<Statement> setup;
      std::vector<Statement> cleanup;
      if (temp_tables && temp_tables->take(list_edits, setup, cleanup, result) == Change::OverLimit) {
        return too_large();
      }
      edits.add(std::move(list_edits));
      if (!edits.empty()) {
        for (auto& statement : setup) result.statements.push_back(std::move(statement));
        // The query is written once, from the edits of all the rules together, between the tables'
        // setup and cleanup.
        result.statements.push_back({Role::Query, edits.write(sql, span.begin, span.end, span.ends_in_line_comment)});
        for (auto& statement : cleanup) result.statements.push_back(std::move(statement));
        change = Change::Rewritten;
      }
      for (auto& statement : lookups.cleanup) result.statements.push_back(std::move(statement));
      if (change == Change::Rewritten && insert_split && insert_split->would_split(span)) {
        auto applied = [&](Rule rule) {
          return std::any_of(result.applied.begin() + applied_before, result.applied.end(),
                             [&](const Applied& entry) { return entry.rule == rule_name(rule); });
        };
        // The reasons go from general to specific: this one stands when lists were rewritten in
        // place only. A statement with both a list and a CASE moved to tables reports the list.
        const char* reason = "the statement's IN lists were rewritten; its rows stay in one INSERT";
        if (applied(Rule::InListToTempTable)) {
          reason = "the statement's IN lists were moved to temporary tables; its rows stay in one INSERT";
        } else if (applied(Rule::CaseToTempTable) || applied(Rule::NestedCaseToTempTable)) {
          reason = "the statement's CASE expressions were moved to temporary tables; its rows stay in one INSERT";
        }
        result.skipped.push_back({std::string(kInsertSplit), reason, where.line, where.column});
      }
      // On success split() has put its INSERTs into result itself, so nothing more is pushed for
      // the statement; Kept falls through to the plain copy below.
      if (change == Change::Kept && insert_split) change = insert_split->split(span, where, room(), result);
    }
    if (change == Change::OverLimit) return too_large();
    // One byte for the line break after a line comment, two for ";\n". "SELECT 1;\nSELECT 2" costs
    // 8 + 2 bytes per statement: a limit of 20 holds both, while 19 leaves room for 9 and refuses
    // the second.
    if (change == Change::Kept) {
      // The statement as it stands, bounded by the input's size; checked before it is copied.
      const uint64_t size = span.end - span.begin + (span.ends_in_line_comment ? 1 : 0) + (span.has_data ? 0 : 2);
      if (size > room()) return too_large();
      // The added line break is not in the input, so this text must be owned; otherwise the
      // statement just refers to `sql`.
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
    // The CASE and temporary table rules were each offered the whole remaining room, so their
    // output can fit singly and still pass the limit together. This check also keeps room() from
    // wrapping on the next turn.
    if (result.bytes_out > limit) return too_large();
  }
  // next() comes back empty both at the end of the script and on a lexer error; only here are the
  // two told apart.
  if (pass.error()) return std::unexpected(lex_error(*pass.error()));
  result.effort.tokens += pass.tokens_read();
  // Both name sources probe the input's names; the steps bound holds for their sum.
  result.effort.names_probed = names.probes() + case_names.probes();
  return result;
}

std::string to_script(const Result& result) {
  std::string script;
  script.reserve(result.bytes_out);
  for (const auto& statement : result.statements) {
    script += statement.text();
    // Inline data runs to the end of its statement, so a terminator would be read as more data.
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
