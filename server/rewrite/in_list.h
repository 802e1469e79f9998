#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

#include "rewrite/position.h"
#include "rewrite/result.h"
#include "rewrite/script.h"

namespace quillet::rewrite {

// quillet_in_1, quillet_in_2, ..., passing over names the input already uses.
class TempNames {
 public:
  explicit TempNames(const std::unordered_set<std::string>& reserved) : reserved_(reserved) {}
  // The next free name; it stays free until take().
  std::string peek();
  void take();

 private:
  const std::unordered_set<std::string>& reserved_;
  uint64_t counter_ = 0;
  uint64_t peeked_ = 0;
};

// Moves each literal IN list of at least min_in_list_items items into a temporary table: the
// statements that create and fill it come before the statement, its DROP after. Lists left
// alone are reported in out.skipped. Returns false, adding no statement, when nothing changed.
bool rewrite_in_lists(std::string_view sql, const StatementSpan& span, const Options& options, TempNames& names,
                      Locator& locator, Result& out);

}  // namespace quillet::rewrite
