#include "rewrite/literal_list.h"

namespace quillet::rewrite {
namespace detail {
namespace {

// Whether the digits (leading zeros stripped) exceed `limit`, both without sign.
bool exceeds(std::string_view digits, std::string_view limit) {
  if (digits.size() != limit.size()) return digits.size() > limit.size();
  return digits > limit;
}

std::string_view strip_zeros(std::string_view digits) {
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  return digits;
}

}  // namespace

void count_literal(ListSummary& out, std::string_view sql, const Token& literal, bool negative) {
  const auto text = literal.text(sql);
  if (literal.kind == TokenKind::String) {
    ++out.strings;
    return;
  }
  if (literal.kind == TokenKind::Word) {
    ++out.nulls;
    return;
  }
  if (literal.detail == LiteralDetail::Exponent) {
    ++out.exponents;
    return;
  }
  // Only a number with a point has one to look for.
  const auto point = literal.detail == LiteralDetail::Decimal ? text.find('.') : std::string_view::npos;
  const auto whole = strip_zeros(point == std::string_view::npos ? text : text.substr(0, point));
  const size_t whole_digits = whole == "0" || whole.empty() ? 1 : whole.size();
  if (whole_digits > out.max_integer_digits) out.max_integer_digits = whole_digits;
  if (literal.detail == LiteralDetail::Decimal) {
    ++out.decimals;
    const size_t scale = text.size() - point - 1;
    if (scale > out.max_scale) out.max_scale = scale;
    return;
  }
  ++out.integers;
  if (negative && whole != "0") out.negative = true;
  if (exceeds(whole, negative ? "9223372036854775808" : "9223372036854775807")) out.beyond_int64 = true;
  if (!negative && exceeds(whole, "18446744073709551615")) out.beyond_uint64 = true;
}

}  // namespace detail

// The number of a literal item as written after its sign: a comment or spaces may stand between
// the two, and the number itself holds only digits, a point, an exponent and its sign.
std::string_view number_part(std::string_view item) {
  size_t begin = item.size();
  while (begin > 0) {
    const char c = item[begin - 1];
    const bool part = (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
    if (!part) break;
    --begin;
  }
  auto number = item.substr(begin);
  // "-5" read backwards takes the sign along; "1e-5" keeps the exponent's.
  while (!number.empty() && (number.front() == '+' || number.front() == '-')) number.remove_prefix(1);
  return number;
}

bool is_negative(std::string_view item) { return !item.empty() && item.front() == '-'; }

std::string mixed_or_null_refusal(const ListSummary& list) {
  const size_t numbers = list.integers + list.decimals + list.exponents;
  if (list.strings > 0 && numbers > 0) return "the list mixes strings and numbers, which no single column type compares like";
  if (list.strings == 0 && numbers == 0) return "the list holds only NULLs";
  return {};
}

std::string quoted_literal_refusal() {
  // In PostgreSQL and standard SQL a quoted literal has no type of its own until it meets the
  // expression it is compared with: '01' against a bigint is 1, 'ab ' against char(4) is 'ab'.
  return "quoted literals take the type of the expression they are compared with (a number, a date, char(n)), "
         "which the temporary table's column cannot know";
}

std::expected<std::string, std::string> standard_column_type(const ListSummary& list) {
  if (auto refused = mixed_or_null_refusal(list); !refused.empty()) return std::unexpected(std::move(refused));
  if (list.strings > 0) return std::unexpected(quoted_literal_refusal());
  // Standard SQL: an exponent makes an approximate number, a point an exact one, and NUMERIC
  // without precision has an engine-defined scale, so it is spelled out.
  if (list.exponents > 0) {
    if (list.integers > 0 || list.decimals > 0) {
      return std::unexpected("the list mixes exact and approximate numbers");
    }
    return std::string("DOUBLE PRECISION");
  }
  if (list.decimals == 0 && !list.beyond_int64) return std::string("BIGINT");
  const size_t precision = list.max_integer_digits + list.max_scale;
  if (precision > 38) return std::unexpected("the list holds numbers of more than 38 digits");
  std::string type = "NUMERIC(";
  type += std::to_string(precision);
  type += ", ";
  type += std::to_string(list.max_scale);
  type += ')';
  return type;
}

}  // namespace quillet::rewrite
