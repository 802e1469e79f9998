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

// What the rules made of one statement: the text edits of each, the statements that go before
// it and after it. Sorted and written once, whatever rules gave them.
class StatementEdits {
 public:
  // Edits in the order of the text, then those of later rules: where two start at the same
  // place, the earlier rule's goes first.
  void add(std::vector<TextEdit> edits);
  bool empty() const { return edits_.empty(); }
  // The statement's text with the edits applied; one that ends in a line comment gets a line
  // break so that a terminator after it is not swallowed.
  std::string write(std::string_view sql, size_t from, size_t to, bool ends_in_line_comment);

 private:
  std::vector<TextEdit> edits_;
};

}  // namespace quillet::rewrite
