#include "rewrite/in_list_to_any_array.h"

#include <vector>

namespace quillet::rewrite {
namespace {

// A quoted literal's value as an element of an array literal, in double quotes.
void append_array_element(std::string_view literal, std::string& out) {
  out += '"';
  for (size_t i = 1; i + 1 < literal.size(); ++i) {
    const char c = literal[i];
    if (c == '\'') {
      ++i;  // '' in the literal is one quote
      out += "''";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  out += '"';
}

// `column = ANY(array)` for IN, `column <> ALL(array)` for NOT IN: with NULL among the items
// either is NULL where no item decides it, just as the list was.
}  // namespace

std::expected<std::string, std::string> any_array_list(const ListFormInput& in) {
  const auto& [list, items, left, negated, profile, options] = in;
  if (profile.array_refusal() != nullptr) return std::unexpected(profile.array_refusal());
  if (!left) return std::unexpected(kNotAPlainColumn);
  const std::string_view column = *left;
  const size_t numbers = list.integers + list.decimals + list.exponents;
  if (list.strings > 0 && numbers > 0) {
    return std::unexpected("the list mixes strings and numbers, which no single array type compares like");
  }
  if (list.strings == 0 && numbers == 0) return std::unexpected("the list holds only NULLs");
  std::string array = "'{";
  bool first = true;
  for (const auto& [item, null] : items) {
    if (!first) array += ',';
    first = false;
    if (null) {
      array += "NULL";
    } else if (list.strings > 0) {
      if (item.front() != '\'') {
        return std::unexpected(
            "the list holds escape, Unicode or dollar-quoted strings, which are kept as written");
      }
      append_array_element(item, array);
    } else {
      if (is_negative(item)) array += '-';
      array += number_part(item);
    }
  }
  array += "}'";
  // A quoted array without a type takes the column's, so each string means what it meant
  // against the column ('01' against an integer is 1, 'ab ' against char(4) is 'ab'). Numbers
  // keep their own type: an integer column compares with bigint, and with numeric once a point,
  // an exponent or 64 bits make the literals numeric.
  if (list.strings == 0) {
    array += list.decimals > 0 || list.exponents > 0 || list.beyond_int64 ? "::numeric[]" : "::bigint[]";
  }
  std::string text = "(";
  text += column;
  text += negated ? " <> ALL(" : " = ANY(";
  text += array;
  text += "))";
  return text;
}

}  // namespace quillet::rewrite
