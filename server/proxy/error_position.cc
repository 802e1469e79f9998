#include "proxy/error_position.h"

#include <algorithm>
#include <charconv>
#include <limits>

namespace quillet::server::proxy {
namespace {

constexpr std::string_view kAtPosition = "at position ";
// How far after the position a "(line L, col C)" is looked for: newer servers put the token they
// stopped at between them ("at position 15 ('FROM') (line 1, col 15)").
constexpr size_t kLineColumnReach = 96;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads the digits at `at`; none, or too many for a size_t, is nullopt-like: returns false.
bool read_number(std::string_view text, size_t at, size_t& value, size_t& end) {
  end = at;
  while (end < text.size() && is_digit(text[end])) ++end;
  if (end == at) return false;
  const auto [ptr, ec] = std::from_chars(text.data() + at, text.data() + end, value);
  return ec == std::errc() && ptr == text.data() + end;
}

}  // namespace

size_t original_offset(std::span<const Replacement> replacements, size_t rewritten) {
  // `shift` is how much further along the rewritten text is than the client's before the next
  // replacement; it may be negative, so it is kept apart as what was added and what was removed.
  size_t added = 0;
  size_t removed = 0;
  for (const Replacement& r : replacements) {
    const size_t rewritten_begin = r.original_begin + added - removed;
    if (rewritten < rewritten_begin) break;
    if (rewritten < rewritten_begin + r.rewritten_size) return r.original_begin;
    added += r.rewritten_size;
    removed += r.original_end - r.original_begin;
  }
  return rewritten + removed - added;
}

std::string translate_error_positions(std::string_view error, std::span<const Replacement> replacements,
                                      std::string_view original) {
  std::string out;
  out.reserve(error.size());
  size_t copied = 0;
  for (size_t found = error.find(kAtPosition); found != std::string_view::npos;
       found = error.find(kAtPosition, found + kAtPosition.size())) {
    const size_t number_at = found + kAtPosition.size();
    size_t position = 0;
    size_t number_end = 0;
    if (!read_number(error, number_at, position, number_end) || position == 0) continue;
    const size_t offset = std::min(original_offset(replacements, position - 1), original.size());
    out.append(error, copied, number_at - copied);
    out += std::to_string(offset + 1);
    copied = number_end;

    // "(line L, col C)" soon after: both recounted in the client's text.
    constexpr std::string_view kLine = "(line ";
    const size_t line_at = error.find(kLine, number_end);
    if (line_at == std::string_view::npos || line_at - number_end > kLineColumnReach) continue;
    size_t line = 0;
    size_t line_end = 0;
    if (!read_number(error, line_at + kLine.size(), line, line_end)) continue;
    constexpr std::string_view kColumn = ", col ";
    if (error.substr(line_end, kColumn.size()) != kColumn) continue;
    size_t column = 0;
    size_t column_end = 0;
    if (!read_number(error, line_end + kColumn.size(), column, column_end)) continue;
    const std::string_view before = original.substr(0, offset);
    const size_t line_start = before.rfind('\n');
    const size_t new_line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
    const size_t new_column = offset - (line_start == std::string_view::npos ? 0 : line_start + 1) + 1;
    out.append(error, copied, line_at + kLine.size() - copied);
    out += std::to_string(new_line);
    out += kColumn;
    out += std::to_string(new_column);
    copied = column_end;
  }
  out.append(error, copied);
  return out;
}

}  // namespace quillet::server::proxy
