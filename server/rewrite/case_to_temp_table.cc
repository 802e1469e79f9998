// case_to_temp_table: a CASE on one column as a lookup in a table of its keys and results.

#include <string>
#include <unordered_set>

#include "rewrite/case_lookup_parts.h"

namespace quillet::rewrite::case_parts {

// The subquery for `frame`, its tables added to the setup; nothing once over the room.
std::optional<std::string> TableWriter::flat(const Frame& frame, Applied& applied) {
  const std::string table = take_name();
  std::string match;
  add_match(match, kKey, text_of(sql_, frame.operand_span), profile_for(options_.dialect));
  std::deque<std::string> rows;
  std::unordered_set<int64_t> seen;
  bool null_values = false;
  for (const auto& arm : frame.list) {
    // A NULL key is never equal to anything; the first arm of a key is the one CASE takes.
    if (arm.null_key || !seen.insert(arm.key).second) continue;
    null_values = null_values || arm.value.null;
    rows.push_back(std::to_string(arm.key) + ", " + literal_text(sql_, arm.value));
  }
  if (!write_table(table, false, frame, rows, applied)) return std::nullopt;
  applied.items = rows.size();
  return lookup(table, match, null_values, fallback(frame));
}

}  // namespace quillet::rewrite::case_parts
