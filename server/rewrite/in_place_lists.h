#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "rewrite/edits.h"
#include "rewrite/list_form.h"
#include "rewrite/position.h"
#include "rewrite/result.h"
#include "rewrite/script.h"
#include "rewrite_rules/rules.h"

namespace quillet::rewrite {

// Offers each literal IN list of at least min_in_list_items items to `forms` in their order:
// the first that takes it writes it where it stands, and the lists they refuse are reported in
// out.skipped. Returns the edits in the order of the text; a list inside one is taken.
std::vector<TextEdit> rewrite_lists_in_place(std::string_view sql, const StatementSpan& span, const Options& options,
                                             const std::vector<std::pair<Rule, ListForm>>& forms, Locator& locator,
                                             Result& out);

}  // namespace quillet::rewrite
