#pragma once

#include <cstddef>
#include <string_view>

namespace quillet::rewrite {

// 1-based; the column counts characters, not bytes.
struct Position {
  size_t line = 0;
  size_t column = 0;
};

// Turns byte offsets into positions. Offsets asked for in increasing order cost one pass over
// the text in all; going backwards starts again from the top.
class Locator {
 public:
  explicit Locator(std::string_view text) : text_(text) {}
  Position at(size_t offset);

 private:
  std::string_view text_;
  size_t offset_ = 0;
  size_t line_ = 1;
  size_t column_ = 1;
};

}  // namespace quillet::rewrite
