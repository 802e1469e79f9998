/*
 * Cuts a range of SQL text into tokens, one per call, following the quoting, comment and parameter
 * rules of the dialect. next() skips white space and chooses a reader by the first character:
 * frequent tokens are handled there, the others in other(). A reader that succeeds fills the token
 * with offsets into the text and leaves pos_ just past it, where the next call starts. A reader
 * that finds something left open goes through fail(), which records the error and moves pos_ to
 * the end, so the calls after it return false as well.
 */
#include "rewrite/lexer.h"

#include <array>
#include <cstring>

#include "rewrite/position.h"

namespace quillet::rewrite {
namespace {

// Bits that combine in one byte per character: 'b' is both a word start and a hex digit, '7' both
// a digit and a hex digit.
enum CharClass : uint8_t { kSpace = 1, kDigit = 2, kWordStart = 4, kHex = 8 };

constexpr std::array<uint8_t, 256> make_classes() {
  std::array<uint8_t, 256> classes{};
  for (const char c : {' ', '\n', '\t', '\r', '\f', '\v'}) classes[static_cast<unsigned char>(c)] = kSpace;
  for (int c = '0'; c <= '9'; ++c) classes[c] = kDigit | kHex;
  for (int c = 'a'; c <= 'z'; ++c) classes[c] = kWordStart;
  for (int c = 'A'; c <= 'Z'; ++c) classes[c] = kWordStart;
  for (int c = 'a'; c <= 'f'; ++c) classes[c] |= kHex;
  for (int c = 'A'; c <= 'F'; ++c) classes[c] |= kHex;
  classes['_'] = kWordStart;
  // Bytes from 0x80 up count as letters, so a UTF-8 name stays one word without being decoded.
  for (int c = 0x80; c < 0x100; ++c) classes[c] = kWordStart;
  return classes;
}
constexpr auto kClasses = make_classes();

// The cast matters where char is signed: a byte such as 0xC3 would otherwise give a negative
// index.
bool has(char c, uint8_t mask) { return (kClasses[static_cast<unsigned char>(c)] & mask) != 0; }
bool is_digit(char c) { return has(c, kDigit); }
bool is_hex_digit(char c) { return has(c, kHex); }
bool is_word_start(char c) { return has(c, kWordStart); }
bool is_word_char(char c) { return has(c, kWordStart | kDigit); }
bool is_space(char c) { return has(c, kSpace); }
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::string describe(const LexError& error) {
  std::string text = error.message;
  text += " at line ";
  text += std::to_string(error.line);
  text += ", column ";
  text += std::to_string(error.column);
  return text;
}

// The end is cut to the text's size, which also turns the default npos into "up to the end". A
// begin at or past the end gives no tokens.
Lexer::Lexer(std::string_view sql, Dialect dialect, size_t begin, size_t end)
    : sql_(sql), dialect_(dialect), pos_(begin), end_(end < sql.size() ? end : sql.size()) {}

// Returns false so that a reader can end with "return fail(...)". The line and column are worked
// out only here, and from the start of the whole text, so they hold for a lexer that reads just a
// part of it.
bool Lexer::fail(const char* message, size_t start) {
  const auto position = Locator(sql_).at(start);
  error_ = LexError{message, start, position.line, position.column};
  pos_ = end_;
  return false;
}

size_t Lexer::word_end(size_t from) const {
  // In these dialects a$b is one word; in the others the word ends before the dollar sign.
  const bool dollar_inside = dialect_ == Dialect::Postgres || dialect_ == Dialect::Sqlite;
  while (from < end_ && (is_word_char(sql_[from]) || (dollar_inside && sql_[from] == '$'))) ++from;
  return from;
}

// Reads up to the closing quote. A doubled closing quote stands for itself; where `backslash`
// holds, a backslash takes the next character literally.
bool Lexer::quoted(Token& token, size_t start, size_t body, char close, bool backslash, TokenKind kind,
                   LiteralDetail detail) {
  size_t i = body;
  for (;;) {
    // Without backslash escapes only the closing quote matters, so memchr can jump straight to it.
    // With them each character has to be looked at, because a backslash may hide a quote.
    if (!backslash && i < end_) {
      const void* found = std::memchr(sql_.data() + i, close, end_ - i);
      i = found ? static_cast<size_t>(static_cast<const char*>(found) - sql_.data()) : end_;
    }
    // Tests for at or past the end: a backslash as the last character moves i one beyond it.
    if (i >= end_) {
      return fail(kind == TokenKind::String ? "unterminated string literal" : "unterminated quoted identifier",
                  start);
    }
    const char c = sql_[i];
    if (backslash && c == '\\') {
      i += 2;
      continue;
    }
    if (c == close) {
      // A [bracketed] identifier has no escape for its closing bracket.
      if (close != ']' && i + 1 < end_ && sql_[i + 1] == close) {
        i += 2;
        continue;
      }
      break;
    }
    ++i;
  }
  pos_ = i + 1;
  token = {kind, detail, Keyword::None, start, pos_};
  return true;
}

// $tag$ ... $tag$, where the tag may be empty. Anything else starting with `$` is a parameter
// ($1, $name) or a lone operator character.
bool Lexer::dollar(Token& token, size_t start) {
  size_t i = start + 1;
  if (i < end_ && is_digit(sql_[i])) {
    while (i < end_ && is_digit(sql_[i])) ++i;
    pos_ = i;
    token = {TokenKind::Param, LiteralDetail::None, Keyword::None, start, i};
    return true;
  }
  const bool quoting = dialect_ == Dialect::Postgres || dialect_ == Dialect::ClickHouse;
  if (quoting) {
    // Stays at i for the empty tag of $$.
    size_t tag_end = i;
    if (tag_end < end_ && is_word_start(sql_[tag_end])) {
      while (tag_end < end_ && is_word_char(sql_[tag_end])) ++tag_end;
    }
    if (tag_end < end_ && sql_[tag_end] == '$') {
      const auto tag = sql_.substr(start, tag_end + 1 - start);
      // The tag is searched with both its dollar signs, so $a$x$$y$a$ passes over the inner $$ and
      // closes at offset 7. Cutting the text at end_ keeps a match beyond the range from closing
      // the string.
      const auto close = sql_.substr(0, end_).find(tag, tag_end + 1);
      if (close == std::string_view::npos) return fail("unterminated dollar-quoted string", start);
      pos_ = close + tag.size();
      token = {TokenKind::String, LiteralDetail::PlainString, Keyword::None, start, pos_};
      return true;
    }
  }
  if (dialect_ == Dialect::Sqlite && i < end_ && is_word_start(sql_[i])) {
    pos_ = word_end(i);
    token = {TokenKind::Param, LiteralDetail::None, Keyword::None, start, pos_};
    return true;
  }
  pos_ = i;
  token = {TokenKind::Operator, LiteralDetail::None, Keyword::None, start, i};
  return true;
}

// Expects a digit at start, or a point with a digit after it. A sign is not part of the number: -5
// comes out as an operator and a number.
bool Lexer::number(Token& token, size_t start) {
  size_t i = start;
  auto detail = LiteralDetail::Integer;
  // Asks for a hex digit after the x; without one, 0xZ is read as the number 0 and the word xZ.
  if (sql_[i] == '0' && i + 2 < end_ && (sql_[i + 1] == 'x' || sql_[i + 1] == 'X') && is_hex_digit(sql_[i + 2])) {
    i += 2;
    while (i < end_ && is_hex_digit(sql_[i])) ++i;
    pos_ = i;
    token = {TokenKind::Number, LiteralDetail::OtherNumber, Keyword::None, start, i};
    return true;
  }
  const bool underscores = dialect_ == Dialect::Postgres;
  const char* const text = sql_.data();
  // A run of digits, where PostgreSQL also takes single underscores between digits. Runs of
  // plain digits are most of a large INSERT's text, hence the tight inner loop.
  auto digits = [&] {
    for (;;) {
      while (i < end_ && is_digit(text[i])) ++i;
      // An underscore is taken only between two digits: 1_000 is one token, while 1__0 ends after
      // the 1. Testing i == start first keeps text[i - 1] from reaching in front of the number.
      if (!underscores || i + 1 >= end_ || text[i] != '_' || i == start || !is_digit(text[i - 1]) ||
          !is_digit(text[i + 1])) {
        return;
      }
      detail = LiteralDetail::OtherNumber;
      ++i;
    }
  };
  digits();
  // For .5 the first run is empty and the number begins here; 1. is a whole number token with its
  // point. The detail changes only from Integer, so 1_0.5 stays OtherNumber.
  if (i < end_ && text[i] == '.') {
    ++i;
    if (detail == LiteralDetail::Integer) detail = LiteralDetail::Decimal;
    digits();
  }
  if (i < end_ && (text[i] == 'e' || text[i] == 'E')) {
    // Looks ahead with j and leaves i alone until a digit is found, so 1e is the number 1 followed
    // by the word e.
    size_t j = i + 1;
    if (j < end_ && (text[j] == '+' || text[j] == '-')) ++j;
    if (j < end_ && is_digit(text[j])) {
      i = j;
      digits();
      if (detail != LiteralDetail::OtherNumber) detail = LiteralDetail::Exponent;
    }
  }
  pos_ = i;
  token = {TokenKind::Number, detail, Keyword::None, start, i};
  return true;
}

bool Lexer::block_comment(Token& token, size_t start) {
  const bool nested = dialect_ != Dialect::Sqlite;
  size_t depth = 1;
  size_t i = start + 2;
  while (depth > 0) {
    if (i + 1 >= end_) return fail("unterminated block comment", start);
    if (sql_[i] == '*' && sql_[i + 1] == '/') {
      --depth;
      i += 2;
    } else if (nested && sql_[i] == '/' && sql_[i + 1] == '*') {
      ++depth;
      i += 2;
    } else {
      ++i;
    }
  }
  pos_ = i;
  token = {TokenKind::Comment, LiteralDetail::None, Keyword::None, start, i};
  return true;
}

bool Lexer::next(Token& token) {
  const char* const text = sql_.data();
  size_t start = pos_;
  while (start < end_ && is_space(text[start])) ++start;
  pos_ = start;
  // The token is left untouched here. After false, error() tells a range that has ended from one
  // that could not be read.
  if (start >= end_) return false;
  ++tokens_read_;
  const char c = text[start];
  // The tokens that make up nearly all of a large statement come first; the rest is kept out
  // of line so that this stays small.
  switch (c) {
    case '(': return single_char(token, start, TokenKind::LParen);
    case ')': return single_char(token, start, TokenKind::RParen);
    case ',': return single_char(token, start, TokenKind::Comma);
    case ';': return single_char(token, start, TokenKind::Semicolon);
    case '\'':
      // Only ClickHouse takes backslash escapes in a plain string; PostgreSQL needs the E prefix,
      // which other() handles.
      return quoted(token, start, start + 1, '\'', dialect_ == Dialect::ClickHouse, TokenKind::String,
                    LiteralDetail::PlainString);
    default: break;
  }
  if (is_digit(c)) return number(token, start);
  // A letter followed by a quote or & may open a prefixed string, so it goes to other(). For a&b
  // that is only a detour, and a still comes back as a word.
  if (is_word_start(c) && (start + 1 >= end_ || (text[start + 1] != '\'' && text[start + 1] != '&'))) {
    pos_ = word_end(start + 1);
    token = {TokenKind::Word, LiteralDetail::None, classify_keyword(sql_.substr(start, pos_ - start)), start, pos_};
    return true;
  }
  return other(token, start);
}

bool Lexer::single_char(Token& token, size_t start, TokenKind kind) {
  pos_ = start + 1;
  token = {kind, LiteralDetail::None, Keyword::None, start, pos_};
  return true;
}

bool Lexer::other(Token& token, size_t start) {
  const char c = sql_[start];
  // A zero byte stands in at the end of the range, so the tests on c1 fail there without reading
  // past it.
  const char c1 = start + 1 < end_ ? sql_[start + 1] : '\0';
  auto single = [&](TokenKind kind) { return single_char(token, start, kind); };
  auto line_comment = [&] {
    // The line break is left for the next call to skip as white space. A comment on a last line
    // without a break runs to the end of the range and is no error.
    const void* found = std::memchr(sql_.data() + start, '\n', end_ - start);
    const size_t i = found ? static_cast<size_t>(static_cast<const char*>(found) - sql_.data()) : end_;
    pos_ = i;
    token = {TokenKind::LineComment, LiteralDetail::None, Keyword::None, start, i};
    return true;
  };
  switch (c) {
    case '"':
      return quoted(token, start, start + 1, '"', dialect_ == Dialect::ClickHouse, TokenKind::QuotedIdent,
                    LiteralDetail::None);
    case '`':
      if (dialect_ == Dialect::Postgres) return single(TokenKind::Operator);
      return quoted(token, start, start + 1, '`', dialect_ == Dialect::ClickHouse, TokenKind::QuotedIdent,
                    LiteralDetail::None);
    case '[':
      if (dialect_ == Dialect::Sqlite) {
        return quoted(token, start, start + 1, ']', false, TokenKind::QuotedIdent, LiteralDetail::None);
      }
      return single(TokenKind::Operator);
    case '-':
      if (c1 == '-') return line_comment();
      return single(TokenKind::Operator);
    case '#':
      if (dialect_ == Dialect::ClickHouse) return line_comment();
      return single(TokenKind::Operator);
    case '/':
      if (c1 == '*') return block_comment(token, start);
      return single(TokenKind::Operator);
    case '$':
      return dollar(token, start);
    case '.':
      // Without a digit after it the point is a Dot, as between the parts of t.a.
      if (is_digit(c1)) return number(token, start);
      return single(TokenKind::Dot);
    case '?':
      if (dialect_ == Dialect::Sqlite || dialect_ == Dialect::Generic) {
        size_t i = start + 1;
        while (i < end_ && is_digit(sql_[i])) ++i;
        pos_ = i;
        token = {TokenKind::Param, LiteralDetail::None, Keyword::None, start, i};
        return true;
      }
      return single(TokenKind::Operator);
    case ':':
      // Must come before the parameter test, or the cast in x::int could end as a parameter named
      // int.
      if (c1 == ':') {
        pos_ = start + 2;
        token = {TokenKind::Operator, LiteralDetail::None, Keyword::None, start, pos_};
        return true;
      }
      if (dialect_ != Dialect::ClickHouse && is_word_start(c1)) {
        pos_ = word_end(start + 1);
        token = {TokenKind::Param, LiteralDetail::None, Keyword::None, start, pos_};
        return true;
      }
      return single(TokenKind::Operator);
    case '@':
      if ((dialect_ == Dialect::Sqlite || dialect_ == Dialect::Generic) && is_word_start(c1)) {
        pos_ = word_end(start + 1);
        token = {TokenKind::Param, LiteralDetail::None, Keyword::None, start, pos_};
        return true;
      }
      return single(TokenKind::Operator);
    default:
      break;
  }
  if (is_word_start(c)) {
    // Prefixed strings: E'..' (backslash escapes), U&'..' and U&"..", B'..', X'..', N'..'.
    const char u = upper(c);
    if (c1 == '\'') {
      if (dialect_ == Dialect::Postgres && u == 'E') {
        // The body starts behind the prefix and its quote, but the token begins at the prefix, so
        // its text includes the E.
        return quoted(token, start, start + 2, '\'', true, TokenKind::String, LiteralDetail::PlainString);
      }
      const bool prefix = (u == 'X' && dialect_ != Dialect::ClickHouse) ||
                          ((u == 'B' || u == 'N') && (dialect_ == Dialect::Postgres || dialect_ == Dialect::Generic));
      // A letter that is no prefix in this dialect falls through: N'a' in SQLite becomes the word
      // N and then a string.
      if (prefix) return quoted(token, start, start + 2, '\'', false, TokenKind::String, LiteralDetail::OtherString);
    }
    // All three characters are checked, since U&x without a quote is a word, an operator and
    // another word.
    if (u == 'U' && c1 == '&' && (dialect_ == Dialect::Postgres || dialect_ == Dialect::Generic) &&
        start + 2 < end_ && (sql_[start + 2] == '\'' || sql_[start + 2] == '"')) {
      const char q = sql_[start + 2];
      return quoted(token, start, start + 3, q, false, q == '\'' ? TokenKind::String : TokenKind::QuotedIdent,
                    q == '\'' ? LiteralDetail::PlainString : LiteralDetail::None);
    }
    pos_ = word_end(start + 1);
    token = {TokenKind::Word, LiteralDetail::None, classify_keyword(sql_.substr(start, pos_ - start)), start, pos_};
    return true;
  }
  // Apart from :: an operator token holds one character, so <= arrives as two tokens, and a
  // consumer has to put them together by their offsets.
  return single(TokenKind::Operator);
}

bool Lexer::next_code(Token& token) {
  // False has the same two meanings as in next(): the end or an error.
  while (next(token)) {
    if (token.kind != TokenKind::Comment && token.kind != TokenKind::LineComment) return true;
  }
  return false;
}

bool Lexer::skip_comma() {
  // Works on a copy of the position, so when no comma follows, nothing has moved and the caller
  // can go on with next(). A comment before the comma also gives false.
  size_t i = pos_;
  while (i < end_ && is_space(sql_[i])) ++i;
  if (i >= end_ || sql_[i] != ',') return false;
  ++i;
  while (i < end_ && is_space(sql_[i])) ++i;
  pos_ = i;
  return true;
}

bool Lexer::rest_as_data(Token& token) {
  while (pos_ < end_ && is_space(sql_[pos_])) ++pos_;
  if (pos_ >= end_) return false;
  // White space in front is dropped but kept at the end, as the data runs to the end of the range.
  // Moving pos_ there makes the following next() return false.
  token = {TokenKind::Data, LiteralDetail::None, Keyword::None, pos_, end_};
  pos_ = end_;
  return true;
}

}  // namespace quillet::rewrite
