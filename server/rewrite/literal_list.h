#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "rewrite/dialect.h"
#include "rewrite/lexer.h"

namespace quillet::rewrite {

// What the items of a parenthesised list turned out to be.
struct ListSummary {
  bool closed = false;      // the closing parenthesis was found within the statement
  // Reading stopped before the closing parenthesis at an item that is not a plain literal:
  // `items` then counts the items that end before `resume`, the offset where the caller reads
  // on (two tokens before that item, where there are two, so that a look-back sees them).
  bool stopped = false;
  size_t resume = 0;
  bool subquery = false;    // (SELECT ...), (WITH ...), (VALUES ...)
  bool all_literal = true;  // every item is one plain literal: a number with an optional sign, a string or NULL
  size_t items = 0;
  size_t end = 0;  // just past the closing parenthesis

  size_t nulls = 0;
  size_t strings = 0;
  size_t integers = 0;
  size_t decimals = 0;
  size_t exponents = 0;
  bool beyond_int64 = false;
  bool beyond_uint64 = false;
  bool negative = false;
  size_t max_integer_digits = 1;  // digits before the point, leading zeros aside
  size_t max_scale = 0;           // digits after the point
};

// One plain literal item of a list: its text, sign included, and whether it is NULL.
struct ListItem {
  std::string_view text;
  bool null = false;
};

// Reads a list from `lexer`, which stands just past its opening parenthesis, up to its closing
// parenthesis, the end of the lexer's range, or the first item that is not a plain literal,
// whichever comes first: a list that holds anything else, nested lists included, is left to the
// caller, so that no token is read by the scans of two lists. Each literal item (a ListItem)
// goes to on_item while the list still looks literal.
template <class OnItem>
ListSummary scan_list(Lexer& lexer, std::string_view sql, OnItem&& on_item);

// The number of a literal item as written after its sign: a comment or spaces may stand between
// the two, and the number itself holds only digits, a point, an exponent and its sign.
std::string_view number_part(std::string_view item);
// Whether a literal item starts with a minus sign.
bool is_negative(std::string_view item);

// Why no one column type holds the list's values (strings beside numbers, or only NULLs), or "".
std::string mixed_or_null_refusal(const ListSummary& list);
// Why a list of quoted literals gets no temporary table where a literal takes its type from
// what it is compared with.
std::string quoted_literal_refusal();
// The standard SQL column type of a temporary table whose values compare like the list's
// literals, or why there is none. Each profile's column_type starts from here or its own.
std::expected<std::string, std::string> standard_column_type(const ListSummary& list);

namespace detail {

enum class ItemState { Empty, Signed, Literal };

// Records one literal item in the summary.
void count_literal(ListSummary& list, std::string_view sql, const Token& literal, bool negative);

}  // namespace detail

template <class OnItem>
ListSummary scan_list(Lexer& lexer, std::string_view sql, OnItem&& on_item) {
  using detail::ItemState;
  ListSummary list;
  Token token;
  auto state = ItemState::Empty;
  bool negative = false;
  size_t item_begin = 0;
  Token literal{};
  auto end_item = [&] {
    ++list.items;
    if (state != ItemState::Literal) {
      list.all_literal = false;
    } else if (list.all_literal) {
      detail::count_literal(list, sql, literal, negative);
      on_item(ListItem{sql.substr(item_begin, literal.end - item_begin), literal.is(Keyword::Null)});
    }
    state = ItemState::Empty;
    negative = false;
  };
  // The last three tokens read, the current one first: where each began and how many items had
  // ended before it.
  struct Mark {
    size_t offset;
    size_t items;
  };
  Mark marks[3] = {};
  size_t marked = 0;
  auto stop = [&] {
    const Mark& from = marks[(marked < 3 ? marked : 3) - 1];
    list.all_literal = false;
    list.stopped = true;
    list.resume = from.offset;
    list.items = from.items;
    return list;
  };
  bool first = true;
  while (lexer.next_code(token)) {
    marks[2] = marks[1];
    marks[1] = marks[0];
    marks[0] = {token.begin, list.items};
    ++marked;
    if (first) list.subquery = token.is(Keyword::Select) || token.is(Keyword::With) || token.is(Keyword::Values);
    first = false;
    if (token.kind == TokenKind::LParen) return stop();
    if (token.kind == TokenKind::RParen) {
      end_item();
      list.closed = true;
      list.end = token.end;
      return list;
    }
    if (token.kind == TokenKind::Comma) {
      if (state != ItemState::Literal) return stop();
      end_item();
      continue;
    }
    switch (state) {
      case ItemState::Empty:
        item_begin = token.begin;
        if (token.kind == TokenKind::Operator && (sql[token.begin] == '-' || sql[token.begin] == '+') &&
            token.end == token.begin + 1) {
          negative = sql[token.begin] == '-';
          state = ItemState::Signed;
        } else if ((token.kind == TokenKind::String && token.detail == LiteralDetail::PlainString) ||
                   (token.kind == TokenKind::Number && token.detail != LiteralDetail::OtherNumber) ||
                   token.is(Keyword::Null)) {
          literal = token;
          state = ItemState::Literal;
        } else {
          return stop();
        }
        break;
      case ItemState::Signed:
        if (token.kind != TokenKind::Number || token.detail == LiteralDetail::OtherNumber) return stop();
        literal = token;
        state = ItemState::Literal;
        break;
      case ItemState::Literal: return stop();
    }
  }
  list.all_literal = false;
  return list;
}

}  // namespace quillet::rewrite
