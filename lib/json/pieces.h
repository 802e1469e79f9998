#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "error/error.h"
#include "json/pretty.h"

namespace quillet::json {

// The output buffer: written through a cursor, handed to the sink whenever a piece has gathered.
class Pieces {
 public:
  Pieces(const Sink& write, size_t chunk_size)
      : write_(write), chunk_size_(std::max<size_t>(chunk_size, 1)), capacity_(chunk_size_ + 4096) {
    buffer_.reset(new char[capacity_]);
  }

  bool ok() const { return !failure_; }
  Error failure() && { return std::move(*failure_); }

  // A pointer with room for `size` bytes; `advance` then says how many were written.
  char* room(size_t size) {
    if (capacity_ - used_ < size) make_room(size);
    return buffer_.get() + used_;
  }
  void advance(char* end) { used_ = static_cast<size_t>(end - buffer_.get()); }

  void put(char c) { *room(1) = c; ++used_; }
  void put(std::string_view bytes) {
    if (bytes.size() > chunk_size_) return put_long(bytes);
    char* p = room(bytes.size());
    std::memcpy(p, bytes.data(), bytes.size());
    used_ += bytes.size();
  }

  // Hands on what has gathered once it makes a piece. False once the sink has failed.
  bool flush_some() { return used_ < chunk_size_ ? ok() : flush(); }
  // After a failure the bytes are dropped all the same, so that writing may go on until the
  // printer notices.
  bool flush() {
    if (!failure_ && used_ > 0) {
      if (auto sent = write_(std::string_view(buffer_.get(), used_)); !sent) failure_ = std::move(sent).error();
    }
    used_ = 0;
    return ok();
  }

 private:
  void make_room(size_t size) {
    flush();
    if (capacity_ < size) {
      capacity_ = size;
      buffer_.reset(new char[capacity_]);
    }
  }

  void put_long(std::string_view bytes) {
    while (!bytes.empty()) {
      const size_t n = std::min(bytes.size(), chunk_size_);
      std::memcpy(room(n), bytes.data(), n);
      used_ += n;
      bytes.remove_prefix(n);
    }
  }

  const Sink& write_;
  size_t chunk_size_;
  size_t capacity_;
  size_t used_ = 0;
  std::unique_ptr<char[]> buffer_;
  std::optional<Error> failure_;
};

}  // namespace quillet::json
