/*
 * Checks trimming and blankness against one table of cases, then UTF-8 validation, lossy repair
 * and code point counting on short literals.
 */
#include "text/unicode.h"

#include <gtest/gtest.h>

namespace quillet {
namespace {

TEST(Unicode, BlankAndTrimFollowWhiteSpaceProperty) {
  struct Case {
    std::string text;
    std::string trimmed;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"\u0085\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000", ""},
      {" a b ", "a b"},
      {"\u3000http://x/\u00a0", "http://x/"},
      {"\u200bx", "\u200bx"},  // zero width space is not White_Space
      {"\xff ", "\xff"},       // invalid bytes are kept, never trimmed
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.text;
    // Blank has to mean the same as trimming to nothing, so each row drives both functions.
    EXPECT_EQ(is_blank(c.text), c.trimmed.empty()) << c.text;
  }
}

TEST(Unicode, Utf8Validity) {
  EXPECT_TRUE(is_valid_utf8("plain ascii"));
  EXPECT_TRUE(is_valid_utf8("caf\xc3\xa9 \xf0\x9f\x98\x80"));
  // A two-byte lead with its continuation byte cut off by the end.
  EXPECT_FALSE(is_valid_utf8("\xc3"));
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // a surrogate
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));      // overlong
  EXPECT_EQ(to_utf8_lossy("a\xffz"), "a\xef\xbf\xbdz");
  // One, two and four bytes: seven bytes in all, three code points.
  EXPECT_EQ(count_code_points("a\xc3\xa9\xf0\x9f\x98\x80"), 3u);
}

}  // namespace
}  // namespace quillet
