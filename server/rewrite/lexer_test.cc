/*
 * Runs short SQL texts through the lexer in several dialects and compares what comes out with
 * tables of expected results. One test flattens the whole token stream into a string, so that a
 * case shows its splits, kinds and texts at once; others read a single token and look at its
 * literal detail or keyword, which the IN list code relies on. The last reads to the end and then
 * asks for the error, because next() returns false both at the end of the text and at a token that
 * never closes.
 */
#include "rewrite/lexer.h"

#include <gtest/gtest.h>

#include <string>

namespace quillet::rewrite {
namespace {

char kind_letter(TokenKind kind) {
  // Without a default, a compiler that warns about unhandled enumerators can point here when a
  // TokenKind is added.
  switch (kind) {
    case TokenKind::Word: return 'W';
    case TokenKind::QuotedIdent: return 'Q';
    case TokenKind::String: return 'S';
    case TokenKind::Number: return 'N';
    case TokenKind::Param: return 'P';
    case TokenKind::LParen: return '(';
    case TokenKind::RParen: return ')';
    case TokenKind::Comma: return ',';
    case TokenKind::Semicolon: return ';';
    case TokenKind::Dot: return '.';
    case TokenKind::Operator: return 'O';
    case TokenKind::Comment: return 'C';
    case TokenKind::LineComment: return 'L';
    case TokenKind::Data: return 'D';
  }
  // Reached for a value outside the cases above; the odd letter then shows up in the mismatch.
  return '?';
}

// "W:SELECT|S:'a'": each token's kind letter and text.
std::string tokens(std::string_view sql, Dialect dialect) {
  Lexer lexer(sql, dialect);
  Token token;
  std::string out;
  while (lexer.next(token)) {
    if (!out.empty()) out += '|';
    out += kind_letter(token.kind);
    out += ':';
    out += token.text(sql);
  }
  // Asked after the loop, since tokens before the broken one still come out normally. No expected
  // text below ends this way, so a lexing error fails its case.
  if (lexer.error()) out += "|error";
  return out;
}

TEST(Lexer, TokensPerDialect) {
  struct Case {
    Dialect dialect;
    const char* sql;
    // The separator can also be token text: "O:||O:||S:'b'" is two operators of one bar each, then
    // a string. By contrast "O:::" is one operator, the two-character cast.
    const char* expected;
  };
  // Backslashes are doubled for C++, so "'a\\'" is the four characters 'a\'. Generic ends the
  // string at that last quote, while ClickHouse and E'' strings take the quote as escaped and read
  // on. In "3e" no digits follow the e, so it splits into the number 3 and the word e.
  const Case cases[] = {
      // Strings and their escapes.
      {Dialect::Generic, "'it''s' 'a\\'", "S:'it''s'|S:'a\\'"},
      {Dialect::Postgres, "'a\\' || 'b'", "S:'a\\'|O:||O:||S:'b'"},
      {Dialect::Postgres, "E'a\\'b' e'\\\\'", "S:E'a\\'b'|S:e'\\\\'"},
      {Dialect::Postgres, "U&'d\\0061t' B'101' X'1F' N'x'", "S:U&'d\\0061t'|S:B'101'|S:X'1F'|S:N'x'"},
      {Dialect::Postgres, "$$a;'b$$ $fn$ x $y$ ; $fn$", "S:$$a;'b$$|S:$fn$ x $y$ ; $fn$"},
      {Dialect::Postgres, "a$b$ $1 x::int", "W:a$b$|P:$1|W:x|O:::|W:int"},
      {Dialect::ClickHouse, "'a\\'b' 'c''d' \"x\\\"y\" `p\\`q`", "S:'a\\'b'|S:'c''d'|Q:\"x\\\"y\"|Q:`p\\`q`"},
      {Dialect::ClickHouse, "$h$ ; $h$ # c;\n1", "S:$h$ ; $h$|L:# c;|N:1"},
      {Dialect::Sqlite, "[a;b] `c``d` \"e\"\"f\" X'0A'", "Q:[a;b]|Q:`c``d`|Q:\"e\"\"f\"|S:X'0A'"},
      // Comments: nested where the dialect nests them.
      {Dialect::Postgres, "/* a /* b */ c; */ 1", "C:/* a /* b */ c; */|N:1"},
      {Dialect::Generic, "/* /* */ */x", "C:/* /* */ */|W:x"},
      {Dialect::Sqlite, "/* a /* b */ c", "C:/* a /* b */|W:c"},
      {Dialect::Generic, "1 -- x; y\n2 # z", "N:1|L:-- x; y|N:2|O:#|W:z"},
      // Numbers.
      {Dialect::Generic, "1e-3 .5 0x1F 12. 3e x1", "N:1e-3|N:.5|N:0x1F|N:12.|N:3|W:e|W:x1"},
      {Dialect::Postgres, "1_000 t.a", "N:1_000|W:t|.:.|W:a"},
      // Parameters.
      {Dialect::Generic, "? :name @name $1", "P:?|P::name|P:@name|P:$1"},
      {Dialect::Sqlite, "?12 $var @v :v", "P:?12|P:$var|P:@v|P::v"},
      {Dialect::Postgres, "a ? b @ c", "W:a|O:?|W:b|O:@|W:c"},
      {Dialect::Generic, "f(a, b);", "W:f|(:(|W:a|,:,|W:b|):)|;:;"},
  };
  for (const auto& c : cases) EXPECT_EQ(tokens(c.sql, c.dialect), c.expected) << c.sql;
}

TEST(Lexer, LiteralDetails) {
  struct Case {
    Dialect dialect;
    const char* sql;
    // scan_list stops at OtherNumber and OtherString. That matters for values: number_part reads
    // backwards to the first character it does not know, so 1_000 taken as an Integer would become
    // 000, which is 0.
    LiteralDetail detail;
  };
  const Case cases[] = {
      {Dialect::Generic, "42", LiteralDetail::Integer},
      {Dialect::Generic, "4.2", LiteralDetail::Decimal},
      {Dialect::Generic, ".2", LiteralDetail::Decimal},
      {Dialect::Generic, "4.2E+1", LiteralDetail::Exponent},
      {Dialect::Generic, "0xFF", LiteralDetail::OtherNumber},
      {Dialect::Postgres, "1_000", LiteralDetail::OtherNumber},
      {Dialect::Postgres, "E'x'", LiteralDetail::PlainString},
      {Dialect::Postgres, "$$x$$", LiteralDetail::PlainString},
      {Dialect::Postgres, "B'1'", LiteralDetail::OtherString},
      {Dialect::Sqlite, "x'00'", LiteralDetail::OtherString},
  };
  for (const auto& c : cases) {
    Lexer lexer(c.sql, c.dialect);
    Token token;
    // ASSERT rather than EXPECT, because the checks below would read a token that was never
    // filled.
    ASSERT_TRUE(lexer.next(token)) << c.sql;
    EXPECT_EQ(token.detail, c.detail) << c.sql;
    // The end must be the text's length, which shows that the whole literal was read as one token
    // and not just its first part.
    EXPECT_EQ(token.end, std::string_view(c.sql).size()) << c.sql;
  }
}

// Each word is classified once, as it is read; every other token, and a word that only
// starts or ends like a keyword, is Keyword::None.
TEST(Lexer, ClassifiesKeywordsOnce) {
  struct Case {
    Dialect dialect;
    const char* sql;
    Keyword keyword;
  };
  // Quoted "in" must stay None, since rewrite_lists_in_place finds lists by Keyword::In. In the
  // last case \x8d ends at N, which is no hex digit, so the text is three bytes: a two-byte letter
  // and N.
  const Case cases[] = {
      {Dialect::Generic, "in", Keyword::In},
      {Dialect::Generic, "Select", Keyword::Select},
      {Dialect::Generic, "NULL", Keyword::Null},
      {Dialect::Generic, "returning", Keyword::Returning},
      {Dialect::ClickHouse, "PreWhere", Keyword::Prewhere},
      {Dialect::Generic, "inn", Keyword::None},
      {Dialect::Generic, "i", Keyword::None},
      {Dialect::Generic, "selects", Keyword::None},
      {Dialect::Generic, "returnings", Keyword::None},
      {Dialect::Generic, "in_", Keyword::None},
      {Dialect::Postgres, "in$", Keyword::None},
      {Dialect::Generic, "\"in\"", Keyword::None},
      {Dialect::Generic, "'null'", Keyword::None},
      {Dialect::Postgres, "e'x'", Keyword::None},
      {Dialect::Generic, "\xc3\x8dN", Keyword::None},
  };
  for (const auto& c : cases) {
    Lexer lexer(c.sql, c.dialect);
    Token token;
    ASSERT_TRUE(lexer.next(token)) << c.sql;
    EXPECT_EQ(token.end, std::string_view(c.sql).size()) << c.sql;
    EXPECT_EQ(token.keyword, c.keyword) << c.sql;
  }
  // The table and its text agree both ways.
  for (const auto keyword : {Keyword::All, Keyword::With, Keyword::Conflict, Keyword::Intersect}) {
    EXPECT_EQ(classify_keyword(keyword_text(keyword)), keyword) << keyword_text(keyword);
  }
}

TEST(Lexer, UnterminatedTokensNameWhereTheyStarted) {
  struct Case {
    Dialect dialect;
    const char* sql;
    const char* message;
    size_t line;
    size_t column;
  };
  // Lines and columns count from 1, and columns count characters, not bytes: é takes two bytes in
  // UTF-8, yet the open quote after it is at column 13, not 14. In 'a'' the doubled quote is an
  // escape, so the string stays open, and $g$ does not close $f$.
  const Case cases[] = {
      {Dialect::Generic, "SELECT\n  'abc", "unterminated string literal", 2, 3},
      {Dialect::Generic, "SELECT 'a''", "unterminated string literal", 1, 8},
      {Dialect::Postgres, "SELECT E'a\\'", "unterminated string literal", 1, 8},
      {Dialect::ClickHouse, "SELECT 'a\\'", "unterminated string literal", 1, 8},
      {Dialect::Generic, "SELECT 'é', \"x", "unterminated quoted identifier", 1, 13},
      {Dialect::Sqlite, "SELECT [x", "unterminated quoted identifier", 1, 8},
      {Dialect::ClickHouse, "SELECT `x", "unterminated quoted identifier", 1, 8},
      {Dialect::Postgres, "SELECT 1;\n$f$ body $g$", "unterminated dollar-quoted string", 2, 1},
      {Dialect::Postgres, "x /* /* */", "unterminated block comment", 1, 3},
      {Dialect::Generic, "x /*", "unterminated block comment", 1, 3},
  };
  for (const auto& c : cases) {
    Lexer lexer(c.sql, c.dialect);
    Token token;
    while (lexer.next(token)) {
    }
    // Stops the test here if there is no error, since the lines below dereference it.
    ASSERT_TRUE(lexer.error().has_value()) << c.sql;
    EXPECT_EQ(lexer.error()->message, c.message) << c.sql;
    EXPECT_EQ(lexer.error()->line, c.line) << c.sql;
    EXPECT_EQ(lexer.error()->column, c.column) << c.sql;
  }
  // A comment that nests elsewhere closes at the first */ on SQLite.
  Lexer sqlite("x /* /* */", Dialect::Sqlite);
  Token token;
  while (sqlite.next(token)) {
  }
  EXPECT_FALSE(sqlite.error().has_value());
}

}  // namespace
}  // namespace quillet::rewrite
