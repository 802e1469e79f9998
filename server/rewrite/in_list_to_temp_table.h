#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "rewrite/change.h"
#include "rewrite/edits.h"
#include "rewrite/position.h"
#include "rewrite/result.h"
#include "rewrite/script.h"
#include "rewrite/temp_names.h"

namespace quillet::rewrite {

// Moves each literal IN list of at least min_in_list_items items into a temporary table: the
// statements that create and fill it come before the statement, its DROP after. Lists left
// alone are reported in out.skipped. Adds no statement unless it returns Rewritten; `room` is
// what the statements it adds may take of the script form. Reads each token of the statement
// at most twice, however deeply lists nest; and all that once more, when a list's rows did not
// fit in `room` beside lists that an OR called off only later. Lists inside `in_place` were taken
// by a rule that rewrites them where they stand: they are left to it, and its edits go into the
// statement too.
Change rewrite_in_lists(std::string_view sql, const StatementSpan& span, const Options& options, TempNames& names,
                        Locator& locator, uint64_t room, const std::vector<TextEdit>& in_place, Result& out);

}  // namespace quillet::rewrite
