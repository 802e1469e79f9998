/*
 * Scans forward from the last offset asked for, which the object keeps between calls along with
 * its line and column.
 */
#include "rewrite/position.h"

namespace quillet::rewrite {

Position Locator::at(size_t offset) {
  if (offset > text_.size()) offset = text_.size();
  if (offset < offset_) {
    offset_ = 0;
    line_ = 1;
    column_ = 1;
  }
  for (size_t i = offset_; i < offset; ++i) {
    const auto c = static_cast<unsigned char>(text_[i]);
    if (c == '\n') {
      ++line_;
      column_ = 1;
    } else if ((c & 0xC0) != 0x80) {
      // UTF-8 continuation bytes (10xxxxxx) add no column.
      ++column_;
    }
  }
  offset_ = offset;
  return {line_, column_};
}

}  // namespace quillet::rewrite
