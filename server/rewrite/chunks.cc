#include "rewrite/chunks.h"

namespace quillet::rewrite {

ChunkWriter::ChunkWriter(std::string_view first_prefix, std::string_view head, std::string_view tail,
                         uint64_t max_rows, uint64_t max_bytes)
    : first_prefix_(first_prefix), head_(head), tail_(tail), max_rows_(max_rows), max_bytes_(max_bytes) {}

void ChunkWriter::add(std::string_view row, bool wrap) {
  const uint64_t row_size = row.size() + (wrap ? 2 : 0);
  if (current_rows_ > 0) {
    const bool rows_full = max_rows_ != 0 && current_rows_ >= max_rows_;
    const bool bytes_full = max_bytes_ != 0 && current_.size() + 2 + row_size + tail_.size() > max_bytes_;
    if (rows_full || bytes_full) flush();
  }
  if (current_rows_ == 0) {
    // Chunks tend to be alike in size: start each where the last one ended up.
    if (!done_.empty()) current_.reserve(done_.back().size() + row_size);
    if (done_.empty()) current_ += first_prefix_;
    current_ += head_;
    current_ += ' ';
  } else {
    current_ += ", ";
  }
  if (wrap) current_ += '(';
  current_ += row;
  if (wrap) current_ += ')';
  ++current_rows_;
  ++rows_;
}

void ChunkWriter::flush() {
  current_ += tail_;
  if (current_rows_ == 1 && max_bytes_ != 0 && current_.size() > max_bytes_) ++oversized_;
  done_.push_back(std::move(current_));
  current_.clear();
  current_rows_ = 0;
}

std::vector<std::string> ChunkWriter::finish() {
  if (current_rows_ > 0) flush();
  return std::move(done_);
}

}  // namespace quillet::rewrite
