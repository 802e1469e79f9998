/*
 * Checks quote_literal against a table of inputs and their exact quoted forms, from the empty
 * string through escapes, printable non-ASCII text and invisible characters to invalid UTF-8.
 */
#include "error/quote.h"

#include <gtest/gtest.h>

namespace quillet {
namespace {

TEST(QuoteLiteral, EscapesAsTheReportShowsThem) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  // The NUL case passes its length, 5, since a plain C string would end at the NUL. The last case
  // is a lone 0xFF byte, which comes out as U+FFFD itself, not as an escape.
  const Case cases[] = {
      {"", R"("")"},
      {"no SQL provided; use --file or pipe SQL on stdin", R"("no SQL provided; use --file or pipe SQL on stdin")"},
      {"say \"hi\"\n", R"("say \"hi\"\n")"},
      {"a\\b\r\t", R"("a\\b\r\t")"},
      {std::string("nul\0x", 5), R"("nul\0x")"},
      {"it's", R"("it's")"},
      {"caf\u00e9 \u65e5\u672c", "\"caf\u00e9 \u65e5\u672c\""},
      {"\x1b[31m", R"("\u{1b}[31m")"},
      {"\x7f", R"("\u{7f}")"},
      {"\u0085|\u00a0|\u200b|\u2028", R"("\u{85}|\u{a0}|\u{200b}|\u{2028}")"},
      {"e\u0301", R"("e\u{301}")"},      // combining mark
      {"\u200d", R"("\u{200d}")"},       // zero width joiner extends graphemes
      {"\U000e0001", R"("\u{e0001}")"},  // format character
      {"\U0010ffff", R"("\u{10ffff}")"}, // unassigned / noncharacter
      {"\xff", "\"\ufffd\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_literal(c.text), c.quoted) << c.text;
}

}  // namespace
}  // namespace quillet
