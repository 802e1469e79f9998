#pragma once

// The items of a literal list as TabSeparated fields that ClickHouse reads as the same values of
// the column they are compared with: the rows of an external table that stands in for the list.

#include <optional>
#include <string>
#include <string_view>

#include "rewrite/literal_list.h"

namespace quillet::server::proxy {

enum class Base { Signed, Unsigned, String, Date, DateTime };

struct ColumnType {
  Base base;
  unsigned bits = 0;  // of an integer
  bool nullable = false;
};

// The type as the server spells it, if its literals can be written as fields the server reads as
// the same values. Anything else (Float, Decimal, FixedString, Enum, a DateTime with its own time
// zone, LowCardinality, ...) converts literals in ways not reproduced here.
std::optional<ColumnType> supported_type(std::string_view type);

// Why the list stays as written given its column's type, or nullptr: its items' kinds, its NULLs.
const char* list_refusal(const rewrite::ListSummary& list, bool negated, const ColumnType& type);

// Writes one item of a list list_refusal() let through as a field and a line feed, or says why it
// cannot (a number outside the type, a date the type does not hold, ...).
std::optional<std::string> append_row(std::string& out, const rewrite::ListItem& item, const ColumnType& type);

}  // namespace quillet::server::proxy
