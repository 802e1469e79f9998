#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "rewrite/position.h"
#include "rewrite/result.h"
#include "rewrite/script.h"

namespace quillet::rewrite {

// A stretch of a statement's text and what takes its place.
struct TextEdit {
  size_t begin;
  size_t end;
  std::string text;
};

// The rules that rewrite a literal IN list where it stands, in the order they are offered one.
struct InPlaceRules {
  bool compression = false;  // dense_integer_in_list_compression
  bool any_array = false;    // in_list_to_any_array
};

// Rewrites each literal IN list of at least min_in_list_items items whose left side is a plain
// column with the first of `rules` that takes it, and reports the lists they refuse in
// out.skipped. Returns the edits in the order of the text; a list inside one is taken.
std::vector<TextEdit> rewrite_lists_in_place(std::string_view sql, const StatementSpan& span, const Options& options,
                                             InPlaceRules rules, Locator& locator, Result& out);

// Whether `offset` falls inside one of the edits, which are in the order of the text.
bool inside_edit(const std::vector<TextEdit>& edits, size_t offset);

// The statement's text from `from` to `to` with the edits (in the order of the text, all within
// that stretch) applied, appended to `out`.
void apply_edits(std::string_view sql, size_t from, size_t to, const std::vector<TextEdit>& edits, std::string& out);

}  // namespace quillet::rewrite
