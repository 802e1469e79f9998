#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::rewrite {

// Writes `head` + rows + `tail` INSERT statements, each within a row bound and a byte bound
// (0: no bound). A row that alone breaks the byte bound gets a statement of its own.
class ChunkWriter {
 public:
  // `first_prefix` goes before the first statement only (the comments that led the original).
  ChunkWriter(std::string_view first_prefix, std::string_view head, std::string_view tail, uint64_t max_rows,
              uint64_t max_bytes);

  // `wrap` puts the row in parentheses.
  void add(std::string_view row, bool wrap = false);
  std::vector<std::string> finish();

  uint64_t rows() const { return rows_; }
  uint64_t oversized() const { return oversized_; }

 private:
  void flush();

  std::string_view first_prefix_;
  std::string_view head_;
  std::string_view tail_;
  uint64_t max_rows_;
  uint64_t max_bytes_;
  std::vector<std::string> done_;
  std::string current_;
  uint64_t current_rows_ = 0;
  uint64_t rows_ = 0;
  uint64_t oversized_ = 0;
};

}  // namespace quillet::rewrite
