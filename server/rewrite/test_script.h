#pragma once

#include <string>
#include <string_view>

#include "rewrite/rewrite.h"

namespace quillet::rewrite {

// The rewritten script as text, then each report: "! reason" for a skip, "+ note" for an applied
// note; the lexer's message when the script cannot be read. Lets a test compare one string.
inline std::string render_rewrite(std::string_view sql, const Options& options) {
  auto result = rewrite(sql, options);
  if (!result) return describe(result.error());
  std::string out = to_script(*result);
  for (const auto& skipped : result->skipped) {
    out += "! ";
    out += skipped.reason;
  }
  for (const auto& applied : result->applied) {
    if (applied.note.empty()) continue;
    out += "+ ";
    out += applied.note;
  }
  return out;
}

}  // namespace quillet::rewrite
