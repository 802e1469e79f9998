#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillet::json {

// Why reading a JSON text failed, and where reading stopped.
struct ReadError {
  std::string reason;
  // Line is 1-based. Column counts the bytes of that line read so far, so it names the last
  // byte consumed (0 when nothing of the line was). Line 0 means the position is unknown.
  size_t line = 0;
  size_t column = 0;

  // "{reason} at line {line} column {column}", or the bare reason when the position is unknown.
  std::string text() const;

  bool operator==(const ReadError&) const = default;
};

// The error for `reason` with reading stopped after the first `offset` bytes of `json`.
ReadError error_at(std::string_view json, size_t offset, std::string reason);

}  // namespace quillet::json
