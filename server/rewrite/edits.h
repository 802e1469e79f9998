#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::rewrite {

// A stretch of a statement's text and what takes its place.
struct TextEdit {
  size_t begin;
  size_t end;
  std::string text;
};

// Whether `offset` falls inside one of the edits, which are in the order of the text.
bool inside_edit(const std::vector<TextEdit>& edits, size_t offset);

// The statement's text from `from` to `to` with the edits (in the order of the text, all within
// that stretch) applied, appended to `out`.
void apply_edits(std::string_view sql, size_t from, size_t to, const std::vector<TextEdit>& edits, std::string& out);

}  // namespace quillet::rewrite
