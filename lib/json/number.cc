#include "json/number.h"

#include <charconv>
#include <string>

#include "json/characters.h"

namespace quillet::json {
namespace {

// Only asked when the conversion left the double range, so the value is either far above one
// or far below it: the decimal position of the leading significant digit tells which.
bool is_above_range(std::string_view token) {
  size_t i = token.empty() || token[0] != '-' ? 0 : 1;
  long position = 0;
  bool significant = false;
  for (; i < token.size() && is_digit(token[i]); ++i) {
    if (significant || token[i] != '0') {
      significant = true;
      ++position;
    }
  }
  if (i < token.size() && token[i] == '.') {
    for (++i; i < token.size() && is_digit(token[i]); ++i) {
      if (significant) continue;
      if (token[i] != '0') significant = true;
      else --position;
    }
  }
  long exponent = 0;
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    const bool negative = i < token.size() && token[i] == '-';
    if (i < token.size() && (token[i] == '-' || token[i] == '+')) ++i;
    for (; i < token.size() && is_digit(token[i]); ++i) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (token[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  return position + exponent > 0;
}

}  // namespace

std::optional<Number> read_number(std::string_view token) {
  const char* begin = token.data();
  const char* end = begin + token.size();
  const bool negative = !token.empty() && token[0] == '-';
  if (token.find_first_of(".eE") == std::string_view::npos) {
    Number number;
    if (negative) {
      int64_t value = 0;
      auto [stop, error] = std::from_chars(begin, end, value);
      // "-0" has no negative integer value; it stays the double -0.0.
      if (error == std::errc() && stop == end && value != 0) {
        number.kind = Number::Kind::negative_integer;
        number.negative_value = value;
        return number;
      }
    } else {
      uint64_t value = 0;
      auto [stop, error] = std::from_chars(begin, end, value);
      if (error == std::errc() && stop == end) {
        number.unsigned_value = value;
        return number;
      }
    }
  }
  Number number;
  number.kind = Number::Kind::floating;
  auto [stop, error] = std::from_chars(begin, end, number.floating_value);
  if (error == std::errc::result_out_of_range) {
    if (is_above_range(token)) return std::nullopt;
    number.floating_value = negative ? -0.0 : 0.0;
  }
  return number;
}

std::string describe_number(const Number& number) {
  switch (number.kind) {
    case Number::Kind::unsigned_integer:
      return "integer `" + std::to_string(number.unsigned_value) + "`";
    case Number::Kind::negative_integer:
      return "integer `" + std::to_string(number.negative_value) + "`";
    case Number::Kind::floating:
      break;
  }
  // The shortest digits that read back as the same double, never in exponent form, and always
  // with a decimal point so that it cannot be mistaken for an integer.
  char buffer[400];
  auto [stop, error] = std::to_chars(buffer, buffer + sizeof buffer, number.floating_value, std::chars_format::fixed);
  std::string digits = error == std::errc() ? std::string(buffer, stop) : std::to_string(number.floating_value);
  if (digits.find('.') == std::string::npos) digits += ".0";
  return "floating point `" + digits + "`";
}

}  // namespace quillet::json
