#pragma once

#include <cstdint>
#include <limits>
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

  // Past this many bytes of statements, each counted with the two-byte terminator of the
  // script form, the writer stops: it drops what it wrote, ignores further rows and says so in
  // overflowed(). The output of a small input may be far larger than the input (every chunk
  // repeats the head), so it is never built beyond what the caller can use.
  void limit_total(uint64_t bytes) { max_total_ = bytes; }

  // `wrap` puts the row in parentheses. The row's text must outlive the writer's next flush;
  // rows are views into the input, which outlives the writer.
  void add(std::string_view row, bool wrap = false) { add_row({row, wrap}, row.size() + (wrap ? 2 : 0)); }
  // Adds the row `(value, value)`: the same literal for two columns that read it differently.
  void add_pair(std::string_view value) { add_row({value, true, true}, 2 * value.size() + 4); }
  std::vector<std::string> finish();

  uint64_t rows() const { return rows_; }
  uint64_t oversized() const { return oversized_; }
  bool overflowed() const { return overflowed_; }

 private:
  struct Row {
    std::string_view text;
    bool wrap;
    bool pair = false;
  };

  void add_row(Row row, uint64_t row_size);

  void write_pending();
  void flush();

  std::string_view first_prefix_;
  std::string_view head_;
  std::string_view tail_;
  uint64_t max_rows_;
  uint64_t max_bytes_;
  std::vector<std::string> done_;
  // A chunk's rows are held as views and written once the chunk is complete, when its size is
  // known: each statement is then allocated once, at its exact size. Growing it row by row
  // would copy most statements again and leave up to half of their memory unused.
  std::vector<Row> pending_;
  std::string current_;         // rows already written: only a chunk of more than kBatch rows has any
  uint64_t current_size_ = 0;   // the chunk's size so far, written and pending, without the tail
  uint64_t current_rows_ = 0;
  uint64_t rows_ = 0;
  uint64_t oversized_ = 0;
  uint64_t max_total_ = std::numeric_limits<uint64_t>::max();
  uint64_t written_total_ = 0;  // the finished statements, terminators included
  bool overflowed_ = false;
};

}  // namespace quillet::rewrite
