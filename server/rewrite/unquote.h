#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "rewrite/lexer.h"

namespace quillet::rewrite {

// The value of a quoted ClickHouse literal or identifier ('…', "…", `…`, quotes included in
// `quoted`) as the server reads it: a doubled quote, \xHH, \N (nothing) and the one-character
// escapes are undone; a backslash before any other byte stands for that byte. Each byte of the
// value goes to `emit`. False on an escape cut short (`\` at the end, `\x4`).
template <class Emit>
bool unquote_clickhouse(std::string_view quoted, Emit&& emit) {
  auto hex_value = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (quoted.size() < 2) return false;
  const char quote = quoted.front();
  const auto body = quoted.substr(1, quoted.size() - 2);
  for (size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c == quote) {  // the lexer only lets a doubled quote through
      emit(quote);
      ++i;
      continue;
    }
    if (c != '\\') {
      emit(c);
      continue;
    }
    if (++i >= body.size()) return false;
    switch (body[i]) {
      case 'x': {
        const int high = i + 1 < body.size() ? hex_value(body[i + 1]) : -1;
        const int low = i + 2 < body.size() ? hex_value(body[i + 2]) : -1;
        if (high < 0 || low < 0) return false;
        emit(static_cast<char>(high * 16 + low));
        i += 2;
        break;
      }
      case 'N': break;
      case 'a': emit('\a'); break;
      case 'b': emit('\b'); break;
      case 'e': emit('\x1b'); break;
      case 'f': emit('\f'); break;
      case 'n': emit('\n'); break;
      case 'r': emit('\r'); break;
      case 't': emit('\t'); break;
      case 'v': emit('\v'); break;
      case '0': emit('\0'); break;
      default: emit(body[i]); break;
    }
  }
  return true;
}

// A name as ClickHouse reads it: a word as it stands, a quoted identifier without its quotes and
// escapes; nullopt for any other token or an escape cut short.
inline std::optional<std::string> identifier_name(std::string_view sql, const Token& token) {
  const auto text = token.text(sql);
  if (token.kind == TokenKind::Word) return std::string(text);
  if (token.kind != TokenKind::QuotedIdent) return std::nullopt;
  std::string name;
  if (!unquote_clickhouse(text, [&](char c) { name += c; })) return std::nullopt;
  return name;
}

}  // namespace quillet::rewrite
