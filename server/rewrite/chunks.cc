#include "rewrite/chunks.h"

#include <cstring>

namespace quillet::rewrite {
namespace {

// Rows held back at most: chunks with no row bound may be large, and their views must not cost
// more memory than the text they stand for.
constexpr size_t kBatch = 4096;

// ";\n" after each statement in the script form.
constexpr uint64_t kTerminator = 2;

}  // namespace

ChunkWriter::ChunkWriter(std::string_view first_prefix, std::string_view head, std::string_view tail,
                         uint64_t max_rows, uint64_t max_bytes)
    : first_prefix_(first_prefix), head_(head), tail_(tail), max_rows_(max_rows), max_bytes_(max_bytes) {}

void ChunkWriter::add_row(Row row, uint64_t row_size) {
  if (overflowed_) return;
  if (current_rows_ > 0) {
    const bool rows_full = max_rows_ != 0 && current_rows_ >= max_rows_;
    const bool bytes_full = max_bytes_ != 0 && current_size_ + 2 + row_size + tail_.size() > max_bytes_;
    if (rows_full || bytes_full) flush();
  }
  // Before the row's size is counted: a batch is written at the size of the rows it holds.
  if (pending_.size() == kBatch) write_pending();
  if (current_rows_ == 0) {
    current_size_ = (done_.empty() ? first_prefix_.size() : 0) + head_.size() + 1;
  } else {
    current_size_ += 2;
  }
  current_size_ += row_size;
  if (written_total_ + current_size_ + tail_.size() + kTerminator > max_total_) {
    overflowed_ = true;
    done_ = {};
    pending_ = {};
    current_ = {};
    return;
  }
  pending_.push_back(row);
  ++current_rows_;
  ++rows_;
}

void ChunkWriter::write_pending() {
  if (pending_.empty()) return;
  // The whole chunk when it is still empty; otherwise the string grows as strings do.
  if (current_.empty()) current_.reserve(current_size_ + tail_.size());
  const bool starts_chunk = current_rows_ == pending_.size();
  // current_size_ counts what is written and what is pending: the string is sized once and the
  // rows copied in, rather than appended piece by piece with a check of the room each time.
  const size_t written = current_.size();
  // Room first: g++ 12's resize_and_overwrite, when it must grow the string to less than twice
  // its capacity, hands the operation twice the capacity rather than the size asked for.
  if (current_.capacity() < current_size_) current_.reserve(current_size_);
  current_.resize_and_overwrite(current_size_, [&](char* data, size_t) {
    char* out = data + written;
    auto put = [&](std::string_view text) {
      std::memcpy(out, text.data(), text.size());
      out += text.size();
    };
    for (size_t i = 0; i < pending_.size(); ++i) {
      if (i == 0 && starts_chunk) {
        if (done_.empty()) put(first_prefix_);
        put(head_);
        *out++ = ' ';
      } else {
        *out++ = ',';
        *out++ = ' ';
      }
      const Row& row = pending_[i];
      if (row.wrap) *out++ = '(';
      put(row.text);
      if (row.pair) {
        *out++ = ',';
        *out++ = ' ';
        put(row.text);
      }
      if (row.wrap) *out++ = ')';
    }
    return static_cast<size_t>(out - data);
  });
  pending_.clear();
}

void ChunkWriter::flush() {
  write_pending();
  current_ += tail_;
  if (current_rows_ == 1 && max_bytes_ != 0 && current_.size() > max_bytes_) ++oversized_;
  written_total_ += current_.size() + kTerminator;
  done_.push_back(std::move(current_));
  current_ = std::string();
  current_size_ = 0;
  current_rows_ = 0;
}

std::vector<std::string> ChunkWriter::finish() {
  if (overflowed_) return {};
  if (current_rows_ > 0) flush();
  return std::move(done_);
}

}  // namespace quillet::rewrite
