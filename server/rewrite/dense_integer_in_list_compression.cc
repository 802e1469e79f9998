#include "rewrite/dense_integer_in_list_compression.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <vector>

namespace quillet::rewrite {
namespace {

// Each row tests the ranges one after another. On PostgreSQL 40 ranges of 100,000 ids in all
// read 2,000,000 rows in a seventh of the list's time, and 400 ranges took 1.2 times as long.
constexpr size_t kMaxRanges = 32;

uint64_t magnitude(int64_t value) { return value < 0 ? uint64_t(-(value + 1)) + 1 : uint64_t(value); }

// The item's integer value; the list is known to hold only integers within 64 bits.
std::optional<int64_t> integer_value(std::string_view item) {
  std::string text = is_negative(item) ? "-" : "";
  text += number_part(item);
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The list as ranges of consecutive values and the values left over, or why not.
}  // namespace

std::expected<std::string, std::string> compress_list(const ListFormInput& in) {
  const auto& [list, items, left, negated, profile, options] = in;
  if (!left) return std::unexpected(kNotAPlainColumn);
  const std::string_view column = *left;
  if (list.nulls > 0) {
    return std::unexpected(
        "the list holds NULL, which makes NOT IN never true; ranges do not keep that, so such lists stay");
  }
  if (list.strings > 0 || list.decimals > 0 || list.exponents > 0) {
    return std::unexpected("only lists of integers are written as ranges");
  }
  if (list.beyond_int64) return std::unexpected("the list holds integers beyond 64 bits");
  if (negated && profile.ranges_not_in_refusal() != nullptr) return std::unexpected(profile.ranges_not_in_refusal());
  std::vector<int64_t> values;
  values.reserve(items.size());
  for (const auto& item : items) {
    const auto value = integer_value(item.text);
    if (!value) return std::unexpected("the list holds integers beyond 64 bits");
    values.push_back(*value);
  }
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());

  std::vector<std::string> ranges;
  std::string rest;
  auto keep = [&](int64_t value) {
    if (!rest.empty()) rest += ", ";
    rest += std::to_string(value);
  };
  size_t in_ranges = 0;
  // The ranges' value nearest zero: one that any integer column's type holds, if the list has one.
  std::optional<int64_t> nearest_zero;
  for (size_t i = 0; i < values.size();) {
    size_t j = i + 1;
    while (j < values.size() && values[j - 1] != INT64_MAX && values[j] == values[j - 1] + 1) ++j;
    // A run is a range only where that is shorter than its items: how long a run must be for
    // that depends on the column's name and the values' digits, so it is measured, not fixed.
    std::string range = profile.range_test(column, values[i], values[j - 1]);
    size_t as_items = 0;
    for (size_t k = i; k < j; ++k) as_items += std::to_string(values[k]).size() + 2;
    if (range.size() + 4 < as_items) {
      const int64_t low = values[i];
      const int64_t high = values[j - 1];
      const int64_t near = low > 0 ? low : high < 0 ? high : 0;
      if (!nearest_zero || magnitude(near) < magnitude(*nearest_zero)) nearest_zero = near;
      ranges.push_back(std::move(range));
      in_ranges += j - i;
    } else {
      for (size_t k = i; k < j; ++k) keep(values[k]);
    }
    i = j;
  }
  if (ranges.empty()) {
    return std::unexpected("no run of consecutive values is long enough to be shorter as a range");
  }
  if (ranges.size() > kMaxRanges) {
    return std::unexpected("the list makes more than " + std::to_string(kMaxRanges) +
                           " ranges, which each row tests one after another where the list is one hash lookup");
  }
  if (auto refused = profile.ranges_floor_refusal(in_ranges, ranges.size(), options); !refused.empty()) {
    return std::unexpected(std::move(refused));
  }
  std::string tests;
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (i > 0) tests += " OR ";
    tests += ranges[i];
  }
  if (!rest.empty()) {
    tests += " OR ";
    tests += column;
    tests += " IN (";
    tests += rest;
    tests += ')';
  }
  return profile.ranges_expression(column, *nearest_zero, tests, negated);
}

}  // namespace quillet::rewrite
