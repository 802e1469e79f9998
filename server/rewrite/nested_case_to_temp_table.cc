// nested_case_to_temp_table: a CASE whose results are CASEs on a second column, as one lookup keyed
// on the pair.

#include <string>
#include <unordered_set>

#include "rewrite/case_lookup_parts.h"

namespace quillet::rewrite::case_parts {

// Writes one row per pair of outer and inner key, and returns the expression that replaces the
// CASE. A second table, keyed on the outer key alone, is added only when some ELSE or literal arm
// gives a non-NULL result. Returns nullopt as soon as either table cannot be written.
std::optional<std::string> TableWriter::nested(const Frame& frame, const std::deque<Frame>& cases, Applied& applied) {
  const std::string table = take_name();
  std::string match;
  std::string_view inner_column;
  for (const auto& arm : frame.list) {
    if (arm.inner != kNoInner) inner_column = text_of(sql_, cases[arm.inner].operand_span);
  }
  add_match(match, kKey, text_of(sql_, frame.operand_span), profile_for(options_.dialect));
  add_match(match, kKey2, inner_column, profile_for(options_.dialect));
  std::deque<std::string> rows;
  std::deque<std::string> defaults;
  std::unordered_set<int64_t> seen;
  bool null_values = false;
  bool null_defaults = false;
  bool any_default = frame.else_is_column || !frame.else_literal.null;
  for (const auto& arm : frame.list) {
    // A NULL key equals nothing, so its arm can never match. A repeated key loses its whole arm,
    // inner CASE included, as the first matching WHEN decides.
    if (arm.null_key || !seen.insert(arm.key).second) continue;
    const auto key = std::to_string(arm.key);
    const Literal* otherwise = &arm.value;
    if (arm.inner != kNoInner) {
      const Frame& inner = cases[arm.inner];
      // A literal arm holds for every second key, so it yields no pair and goes only to the
      // defaults.
      otherwise = &inner.else_literal;
      std::unordered_set<int64_t> inner_seen;
      for (const auto& inner_arm : inner.list) {
        if (inner_arm.null_key || !inner_seen.insert(inner_arm.key).second) continue;
        null_values = null_values || inner_arm.value.null;
        rows.push_back(key + ", " + std::to_string(inner_arm.key) + ", " + literal_text(sql_, inner_arm.value));
      }
    }
    null_defaults = null_defaults || otherwise->null;
    any_default = any_default || !otherwise->null;
    // NULL defaults get a row too: a first key that matched must not look like one that matched
    // nothing.
    defaults.push_back(key + ", " + literal_text(sql_, *otherwise));
  }
  if (!write_table(table, true, frame, rows, applied)) return std::nullopt;
  applied.items = rows.size();
  // With no default to give, a pair that is not found leaves the subquery NULL, as a CASE without
  // ELSE would.
  if (!any_default) return lookup(table, match, null_values, std::nullopt);
  // Where the first column matches and the second does not, the inner CASE's ELSE (or the
  // outer CASE's literal result); where neither does, the outer ELSE.
  const std::string defaults_table = take_name();
  std::string defaults_match;
  add_match(defaults_match, kKey, text_of(sql_, frame.operand_span), profile_for(options_.dialect));
  // The second fill reports into its own Applied; only its INSERT count is added to the caller's.
  Applied ignored;
  if (!write_table(defaults_table, false, frame, defaults, ignored)) return std::nullopt;
  applied.statements += ignored.statements;
  applied.note = "the results for a first key without a second are in " + defaults_table;
  return lookup(table, match, null_values, lookup(defaults_table, defaults_match, null_defaults, fallback(frame)));
}

}  // namespace quillet::rewrite::case_parts
