/*
 * Turns a byte offset into a line and column by scanning the text before it, and words the result.
 */
#include "json/read_error.h"

#include <algorithm>

namespace quillet::json {

std::string ReadError::text() const {
  if (line == 0) return reason;
  return reason + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

ReadError error_at(std::string_view json, size_t offset, std::string reason) {
  const std::string_view read = json.substr(0, offset);
  const size_t line = 1 + static_cast<size_t>(std::count(read.begin(), read.end(), '\n'));
  const size_t last_break = read.rfind('\n');
  // With "ab\ncd" and offset 4, rfind gives 2 and the column is 4 - 2 - 1 = 1.
  const size_t column = last_break == std::string_view::npos ? read.size() : read.size() - last_break - 1;
  return ReadError{std::move(reason), line, column};
}

}  // namespace quillet::json
