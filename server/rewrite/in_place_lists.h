#pragma once

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include "rewrite/edits.h"
#include "rewrite/list_form.h"
#include "rewrite/result.h"
#include "rewrite/statement_pass.h"
#include "rewrite_rules/rules.h"

namespace quillet::rewrite {

// Offers each literal IN list of at least min_in_list_items items to `forms` in their order:
// the first that takes it writes it where it stands (and marks the list taken for the consumers
// after it), and the lists they refuse are reported. Subscribed before the temporary-table rule.
class InPlaceLists : public PassConsumer {
 public:
  InPlaceLists(std::string_view sql, const Options& options, const std::vector<std::pair<Rule, ListForm>>& forms);

  Subscription subscription() const override { return {.lists = true}; }
  void statement_begin(const Token& first, bool second_reading) override;
  ItemsWanted list_open(const ListOpen& open) override;
  void list_closed(ListClosed& list) override;

  // What the statement read last gave: its edits in the order of the text; its applied and
  // skipped entries are moved to `out`.
  std::vector<TextEdit> take(Result& out);

 private:
  std::string_view sql_;
  const Options& options_;
  const std::vector<std::pair<Rule, ListForm>>& forms_;
  const Profile& profile_;
  uint64_t threshold_;
  std::vector<TextEdit> edits_;
  std::vector<Applied> applied_;
  // Reports go out in the order of the lists' openings: one that is not all literals is judged
  // at its end, after the lists inside it.
  std::vector<std::pair<size_t, Skipped>> reports_;
};

}  // namespace quillet::rewrite
