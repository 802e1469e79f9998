#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

// Options naming `rules`, under which lists and CASEs of `min_items` qualify: the floors measured
// for large inputs (temporary tables on PostgreSQL, ranges on ClickHouse, CASE lookups) are lifted,
// so that small inputs show what large ones do.
inline Options test_options(Dialect dialect, std::vector<std::string> rules, uint64_t min_items) {
  Options options;
  options.dialect = dialect;
  options.min_in_list_items = min_items;
  options.postgres_temp_table_min_items = 0;
  options.clickhouse_items_per_range = 0;
  options.case_lookup_min_arms = 0;
  options.rules = std::move(rules);
  return options;
}

struct ExpectedRewrite {
  const char* name;
  Dialect dialect;
  const char* sql;
  const char* expected;  // as render_rewrite() puts it
};

inline void expect_rewrites(const std::vector<std::string>& rules, uint64_t min_items,
                            const std::vector<ExpectedRewrite>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(render_rewrite(c.sql, test_options(c.dialect, rules, min_items)), c.expected) << c.name;
  }
}

}  // namespace quillet::rewrite
