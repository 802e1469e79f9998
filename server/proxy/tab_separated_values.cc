/*
 * Turns the items of a literal list into TabSeparated rows of one field each, refusing an item
 * rather than writing a field that could be read as another value. supported_type() maps a type
 * name to a ColumnType, list_refusal() holds the counts of the whole list against it, and
 * append_row() then writes the items one by one, choosing the integer or the string writer by the
 * type's base. That order matters: append_row() writes a NULL without looking at `nullable`. A
 * refusal comes back as its reason, so an empty result means success.
 */
#include "proxy/tab_separated_values.h"

#include <array>

#include "rewrite/unquote.h"

namespace quillet::server::proxy {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The largest magnitude of each integer type, by bits: 8, 16, 32, 64.
std::string_view max_magnitude(unsigned bits, bool is_signed, bool negative) {
  // The limits are text so that a literal of any length can be compared without parsing it, which
  // could overflow. `negative` counts for signed types only, whose negative side reaches one
  // further: 128 against 127 for 8 bits.
  switch (bits) {
    case 8: return is_signed ? (negative ? "128" : "127") : "255";
    case 16: return is_signed ? (negative ? "32768" : "32767") : "65535";
    case 32: return is_signed ? (negative ? "2147483648" : "2147483647") : "4294967295";
    default:
      return is_signed ? (negative ? "9223372036854775808" : "9223372036854775807") : "18446744073709551615";
  }
}

// Writes an integer item ("-12", "+ 3", "7") as the field the server reads as the same value of
// the column's type, or says why it cannot.
std::optional<std::string> append_integer(std::string& out, std::string_view item, const ColumnType& type) {
  const bool negative = item.front() == '-';
  // Walks back over the trailing digits, so a sign and any spaces after it fall away: "+ 3" leaves
  // "3", and "- 12" is written as "-12".
  size_t start = item.size();
  while (start > 0 && is_digit(item[start - 1])) --start;
  const auto digits = item.substr(start);
  // The server reads an integer literal with a leading zero as octal: 010 is 8.
  if (digits.size() > 1 && digits.front() == '0') return "an integer written with a leading zero is read as octal";
  // Zero is settled before the sign is looked at, so "-0" is written as 0 and passes for an
  // unsigned column too.
  if (digits == "0") {
    out += '0';
    return std::nullopt;
  }
  if (negative && type.base == Base::Unsigned) return "a negative item is compared with an unsigned column";
  const auto limit = max_magnitude(type.bits, type.base == Base::Signed, negative);
  // With leading zeros ruled out, the longer number is the larger, and at equal length text order
  // is numeric order. For Int8, "1000" is refused by length and "200" because it sorts after
  // "127", while "-128" just fits.
  if (digits.size() > limit.size() || (digits.size() == limit.size() && digits > limit)) {
    return "an item lies outside the column's integer type";
  }
  if (negative) out += '-';
  out += digits;
  return std::nullopt;
}

// Tabs and line feeds would otherwise end the field or the row. Doubling the backslash also keeps
// a string made of \N apart from the bare \N that append_row() writes for NULL.
void append_tsv_escaped(std::string& out, char c) {
  switch (c) {
    case '\\': out += "\\\\"; break;
    case '\t': out += "\\t"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\0': out += "\\0"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    default: out += c; break;
  }
}

// Does no bounds check: the caller must have made sure that `at + count` lies within the text.
// `value` is meaningful only when the result is true.
bool digits_at(std::string_view text, size_t at, size_t count, unsigned& value) {
  value = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (!is_digit(text[i])) return false;
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return true;
}

bool leap(unsigned year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// 'YYYY-MM-DD' of a real day within [first_year, 2105], optionally followed by ' hh:mm:ss'.
// Outside that range the server clamps or wraps values, each reader in its own way.
bool valid_date_time(std::string_view text, bool with_time, unsigned first_year) {
  // The exact length comes first, as it makes every fixed index below valid.
  if (text.size() != (with_time ? 19u : 10u) || text[4] != '-' || text[7] != '-') return false;
  unsigned year = 0;
  unsigned month = 0;
  unsigned day = 0;
  if (!digits_at(text, 0, 4, year) || !digits_at(text, 5, 2, month) || !digits_at(text, 8, 2, day)) return false;
  constexpr std::array<unsigned, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year < first_year || year > 2105 || month < 1 || month > 12 || day < 1) return false;
  // February gains a day in leap years: 2024-02-29 passes, while 2023-02-29 and 2100-02-29 are
  // refused, 2100 being divisible by 100 but not by 400.
  if (day > kDays[month - 1] + (month == 2 && leap(year) ? 1 : 0)) return false;
  if (!with_time) return true;
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
  return text[10] == ' ' && text[13] == ':' && text[16] == ':' && digits_at(text, 11, 2, hour) &&
         digits_at(text, 14, 2, minute) && digits_at(text, 17, 2, second) && hour < 24 && minute < 60 &&
         second < 60;
}

// Writes a string item ('...') as the field the server reads as the same value of the column's
// type, or says why it cannot.
std::optional<std::string> append_string(std::string& out, std::string_view item, const ColumnType& type) {
  if (item.front() != '\'') return "the list holds a string of a form not read here";
  if (type.base == Base::String) {
    // Characters go straight into `out` as they are unquoted, so a failure can leave part of the
    // field behind.
    if (!rewrite::unquote_clickhouse(item, [&](char c) { append_tsv_escaped(out, c); })) {
      return "a string holds an incomplete escape";
    }
    return std::nullopt;
  }
  // Dates are gathered aside and reach `out` only once valid. They need no escaping then, holding
  // just digits, '-', ':' and a space.
  std::string value;
  if (!rewrite::unquote_clickhouse(item, [&](char c) { value += c; }) || value.size() > 19) {
    return "an item is not a date the column holds";
  }
  const bool date_time = type.base == Base::DateTime;
  // A DateTime near 1970 may lie before the epoch in the server's time zone.
  if (!valid_date_time(value, date_time, date_time ? 1971 : 1970)) {
    return date_time ? "an item is not a 'YYYY-MM-DD hh:mm:ss' time from 1971 to 2105"
                     : "an item is not a 'YYYY-MM-DD' date from 1970 to 2105";
  }
  out += value;
  return std::nullopt;
}

bool is_integer(const ColumnType& type) { return type.base == Base::Signed || type.base == Base::Unsigned; }

}  // namespace

std::optional<ColumnType> supported_type(std::string_view type) {
  ColumnType column{Base::String};
  constexpr std::string_view kNullable = "Nullable(";
  if (type.starts_with(kNullable) && type.ends_with(')')) {
    // For "Nullable(Int32)", 15 characters less the 9 of the prefix and the closing parenthesis
    // leave the 5 of "Int32".
    column.nullable = true;
    type = type.substr(kNullable.size(), type.size() - kNullable.size() - 1);
  }
  struct Known {
    std::string_view name;
    Base base;
    unsigned bits;
  };
  constexpr std::array<Known, 11> kKnown = {{
      {"Int8", Base::Signed, 8},
      {"Int16", Base::Signed, 16},
      {"Int32", Base::Signed, 32},
      {"Int64", Base::Signed, 64},
      {"UInt8", Base::Unsigned, 8},
      {"UInt16", Base::Unsigned, 16},
      {"UInt32", Base::Unsigned, 32},
      {"UInt64", Base::Unsigned, 64},
      {"String", Base::String, 0},
      {"Date", Base::Date, 0},
      {"DateTime", Base::DateTime, 0},
  }};
  // Only a whole name matches, so a type with arguments, such as DateTime('UTC'), finds nothing.
  for (const auto& known : kKnown) {
    if (type == known.name) {
      column.base = known.base;
      column.bits = known.bits;
      return column;
    }
  }
  return std::nullopt;
}

// Judges by the summary's counts alone; the value of each item is left to append_row(). The
// reasons are string literals, so the caller frees nothing.
const char* list_refusal(const rewrite::ListSummary& list, bool negated, const ColumnType& type) {
  if (!list.all_literal) return "the list holds items that are not plain literals (expressions, parameters or tuples)";
  if (list.nulls > 0) {
    if (!type.nullable) return "the list holds NULL, which the column never is";
    if (negated) return "NOT IN with a NULL item: moved, it would compare differently";
    if (list.nulls == list.items) return "the list holds only NULLs";
  }
  const bool integer = is_integer(type);
  // Refused whatever the column's type, strings and dates included.
  if (list.decimals > 0 || list.exponents > 0) return "the list holds numbers that are not integers";
  if (integer && list.strings > 0) return "the list holds strings compared with an integer column";
  if (!integer && list.integers > 0) return "the list holds numbers compared with a string or date column";
  return nullptr;
}

std::optional<std::string> append_row(std::string& out, const rewrite::ListItem& item, const ColumnType& type) {
  std::optional<std::string> failure;
  if (item.null) {
    out += "\\N";
  } else {
    failure = is_integer(type) ? append_integer(out, item.text, type) : append_string(out, item.text, type);
  }
  // The line feed is written even after a failure, so on a refusal the caller must not use `out`
  // as it stands.
  out += '\n';
  return failure;
}

}  // namespace quillet::server::proxy
