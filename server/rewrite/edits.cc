/*
 * Replaces byte ranges of a statement in one pass from left to right. StatementEdits collects what
 * the rules give, sorts it by start and lets apply_edits copy the text between the edits.
 */
#include "rewrite/edits.h"

#include <algorithm>

namespace quillet::rewrite {

bool inside_edit(const std::vector<TextEdit>& edits, size_t offset) {
  // Finds the first edit starting past `offset`; only the one before it can contain the offset, as
  // edits do not overlap.
  auto after = std::upper_bound(edits.begin(), edits.end(), offset,
                                [](size_t at, const TextEdit& edit) { return at < edit.begin; });
  if (after == edits.begin()) return false;
  const auto& edit = *(after - 1);
  return offset >= edit.begin && offset < edit.end;
}

void apply_edits(std::string_view sql, size_t from, size_t to, const std::vector<TextEdit>& edits, std::string& out) {
  size_t at = from;
  for (const auto& edit : edits) {
    // Needs edit.begin >= at: with overlapping edits the unsigned difference would wrap.
    out += sql.substr(at, edit.begin - at);
    out += edit.text;
    at = edit.end;
  }
  out += sql.substr(at, to - at);
}

void StatementEdits::add(std::vector<TextEdit> edits) {
  for (auto& edit : edits) edits_.push_back(std::move(edit));
}

std::string StatementEdits::write(std::string_view sql, size_t from, size_t to, bool ends_in_line_comment) {
  std::stable_sort(edits_.begin(), edits_.end(), [](const TextEdit& a, const TextEdit& b) { return a.begin < b.begin; });
  std::string text;
  apply_edits(sql, from, to, edits_, text);
  if (ends_in_line_comment) text += '\n';
  edits_.clear();
  return text;
}

}  // namespace quillet::rewrite
