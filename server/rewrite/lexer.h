#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "rewrite/dialect.h"
#include "rewrite/keywords.h"

namespace quillet::rewrite {

enum class TokenKind : uint8_t {
  Word,         // keyword or plain identifier
  QuotedIdent,  // "x", `x`, [x]
  String,
  Number,
  Param,  // $1 ? ?2 :name @name $name
  LParen,
  RParen,
  Comma,
  Semicolon,
  Dot,
  Operator,
  Comment,      // /* ... */
  LineComment,  // -- ... or # ..., without the line break
  Data,         // inline data of a ClickHouse INSERT ... FORMAT, up to the end of the input
};

// What a String or Number token holds, as far as the type of the value goes.
enum class LiteralDetail : uint8_t {
  None,
  PlainString,  // a character string: '...', E'...', $tag$...$tag$, U&'...'
  OtherString,  // bit, hex, blob or national strings, which are not of a character type
  Integer,      // decimal digits only
  Decimal,      // digits with a point
  Exponent,     // digits with an exponent
  OtherNumber,  // 0x1F, 1_000
};

struct Token {
  TokenKind kind;
  LiteralDetail detail;
  // For a Word, the keyword it spells (classified once, as it is read); None otherwise.
  Keyword keyword;
  size_t begin;
  size_t end;

  std::string_view text(std::string_view sql) const { return sql.substr(begin, end - begin); }
  bool is(Keyword word) const { return keyword == word; }
};

struct LexError {
  std::string message;  // what was left open, e.g. "unterminated string literal"
  size_t offset;        // where it started
  size_t line;
  size_t column;
};

// "unterminated string literal at line 2, column 8"
std::string describe(const LexError& error);

// Hands out the tokens of sql[begin, end) one at a time; white space is skipped, comments are
// tokens. Nothing is allocated per token.
class Lexer {
 public:
  Lexer(std::string_view sql, Dialect dialect, size_t begin = 0, size_t end = std::string_view::npos);

  // False at the end of the range or on an error (then error() holds it).
  bool next(Token& token);
  // Like next(), skipping comments.
  bool next_code(Token& token);
  // Steps over white space, a comma and white space when that is what comes next, and says
  // whether it did: the separator of rows and list items, passed without making a token.
  bool skip_comma();
  // Everything left in the range as one Data token (after the white space that follows).
  bool rest_as_data(Token& token);

  const std::optional<LexError>& error() const { return error_; }
  size_t offset() const { return pos_; }
  void seek(size_t offset) { pos_ = offset; }
  // Tokens handed out so far, comments included, a token read again after seek() again.
  uint64_t tokens_read() const { return tokens_read_; }

 private:
  bool fail(const char* message, size_t start);
  bool single_char(Token& token, size_t start, TokenKind kind);
  // Every token that does not start with one of the common characters next() handles itself.
  bool other(Token& token, size_t start);
  bool quoted(Token& token, size_t start, size_t body, char close, bool backslash, TokenKind kind,
              LiteralDetail detail);
  bool dollar(Token& token, size_t start);
  bool number(Token& token, size_t start);
  bool block_comment(Token& token, size_t start);
  size_t word_end(size_t from) const;

  std::string_view sql_;
  Dialect dialect_;
  size_t pos_;
  size_t end_;
  uint64_t tokens_read_ = 0;
  std::optional<LexError> error_;
};

// Adds the tokens a lexer read to `total` when it goes out of scope, however the reading ends.
class TokensCounted {
 public:
  TokensCounted(const Lexer& lexer, uint64_t& total) : lexer_(lexer), total_(total) {}
  ~TokensCounted() { total_ += lexer_.tokens_read(); }
  TokensCounted(const TokensCounted&) = delete;
  TokensCounted& operator=(const TokensCounted&) = delete;

 private:
  const Lexer& lexer_;
  uint64_t& total_;
};

}  // namespace quillet::rewrite
