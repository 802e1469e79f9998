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

// Reads the list whose opening parenthesis ends just before `after_paren`, up to the end of the
// statement at `end`. Each literal item's text (sign included) goes to on_item while the list
// still looks literal.
template <class OnItem>
ListSummary scan_list(std::string_view sql, Dialect dialect, size_t after_paren, size_t end, OnItem&& on_item);

// The column type of a temporary table whose values compare like the list's literals, or why
// there is none.
std::expected<std::string, std::string> column_type(const ListSummary& list, Dialect dialect);

namespace detail {

enum class ItemState { Empty, Signed, Literal, Other };

// Records one literal item in the summary.
void count_literal(ListSummary& list, std::string_view sql, const Token& literal, bool negative);

}  // namespace detail

template <class OnItem>
ListSummary scan_list(std::string_view sql, Dialect dialect, size_t after_paren, size_t end, OnItem&& on_item) {
  using detail::ItemState;
  ListSummary list;
  Lexer lexer(sql, dialect, after_paren, end);
  Token token;
  size_t depth = 1;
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
      on_item(sql.substr(item_begin, literal.end - item_begin));
    }
    state = ItemState::Empty;
    negative = false;
  };
  bool first = true;
  while (lexer.next_code(token)) {
    if (first && token.kind == TokenKind::Word) {
      const auto text = token.text(sql);
      list.subquery = is_keyword(text, "SELECT") || is_keyword(text, "WITH") || is_keyword(text, "VALUES");
    }
    first = false;
    if (token.kind == TokenKind::LParen) {
      ++depth;
      state = ItemState::Other;
      continue;
    }
    if (token.kind == TokenKind::RParen) {
      if (--depth == 0) {
        end_item();
        list.closed = true;
        list.end = token.end;
        return list;
      }
      continue;
    }
    if (depth > 1) continue;
    if (token.kind == TokenKind::Comma) {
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
                   (token.kind == TokenKind::Word && is_keyword(token.text(sql), "NULL"))) {
          literal = token;
          state = ItemState::Literal;
        } else {
          state = ItemState::Other;
        }
        break;
      case ItemState::Signed:
        if (token.kind == TokenKind::Number && token.detail != LiteralDetail::OtherNumber) {
          literal = token;
          state = ItemState::Literal;
        } else {
          state = ItemState::Other;
        }
        break;
      default: state = ItemState::Other; break;
    }
  }
  list.all_literal = false;
  return list;
}

}  // namespace quillet::rewrite
