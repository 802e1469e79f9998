#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillet::json {

// A JSON number as the reader sees it: an integer that fits 64 bits keeps its exact value
// (unsigned when not negative, signed when negative); anything else is a double.
struct Number {
  enum class Kind { unsigned_integer, negative_integer, floating };
  Kind kind = Kind::unsigned_integer;
  uint64_t unsigned_value = 0;
  int64_t negative_value = 0;
  double floating_value = 0;
};

// Reads a token already known to be a well-formed JSON number. Nothing when its magnitude is
// beyond the range of a double; values too small for one become zero.
std::optional<Number> read_number(std::string_view token);

// How the number appears in a type error: "integer `5`", "floating point `1.5`".
std::string describe_number(const Number& number);

}  // namespace quillet::json
