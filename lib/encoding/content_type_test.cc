/*
 * Checks charset_of_content_type against tables of header values. One table covers how parameters
 * are read, and the other two hold values rejected before parameter parsing starts, so an
 * otherwise usable charset in them must not come back. EXPECT_EQ does not stop a loop, so one run
 * reports each failing row with its input.
 */
#include "encoding/content_type.h"

#include <gtest/gtest.h>

namespace quillet::encoding {
namespace {

struct Case {
  std::string_view content_type;
  // nullopt means no charset was found. It differs from an empty string, which a quoted empty
  // value yields, while an unquoted empty value is skipped.
  std::optional<std::string> charset;
};

TEST(CharsetOfContentType, Parameters) {
  // In the escape row, each backslash is dropped and the character after it kept, so the escaped
  // quote does not end the value. "charset =" fails because the name keeps its trailing space and
  // is no token.
  const Case cases[] = {
      {"text/plain; charset=utf-8", "utf-8"},
      {"text/plain;charset=UTF-8", "UTF-8"},
      {"TEXT/Plain; CHARSET=latin1", "latin1"},
      {"\t text/plain \t; charset=utf-8 \t", "utf-8"},
      {"text/plain; format=flowed; charset=koi8-r; delsp=yes", "koi8-r"},
      {"text/plain; charset=\"iso-8859-1\"", "iso-8859-1"},
      {"text/plain; charset=\"ut\\f-8\\\"\"", "utf-8\""},
      {"text/plain; charset=\"utf-8\" trailing junk; x=y", "utf-8"},
      {"text/plain; charset=\"utf-8", "utf-8"},
      {"text/plain; charset=\"utf-8\\", "utf-8\\"},
      // The first charset that is well-formed wins, whether or not it names an encoding.
      {"text/plain; charset=utf-8; charset=latin1", "utf-8"},
      {"text/plain; charset=nonsense; charset=latin1", "nonsense"},
      {"text/plain; charset=; charset=latin1", "latin1"},
      {"text/plain; charset=\"\"; charset=latin1", ""},
      {"text/plain; charset; charset=latin1", "latin1"},
      {"text/plain; charset =utf-8; charset=latin1", "latin1"},
      {"text/plain; ch(arset=utf-8", std::nullopt},
      {"text/plain;;; charset=gbk;", "gbk"},
      // Parameters without a charset.
      {"text/plain", std::nullopt},
      {"text/plain;", std::nullopt},
      {"text/plain; charset", std::nullopt},
      {"text/plain; charset=", std::nullopt},
      {"text/plain; format=flowed", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(charset_of_content_type(c.content_type), c.charset)
        << "content type \"" << c.content_type << "\"";
  }
}

TEST(CharsetOfContentType, IgnoresValuesThatAreNotMediaTypes) {
  // "text/plain/x" splits at the first slash, leaving the subtype "plain/x", which is no token.
  for (std::string_view content_type :
       {"", " ", "charset=utf-8", "text; charset=utf-8", "/plain; charset=utf-8",
        "text/; charset=utf-8", "text/ ; charset=utf-8", "te xt/plain; charset=utf-8",
        "text/pla(in; charset=utf-8", "text/plain/x; charset=utf-8"}) {
    EXPECT_EQ(charset_of_content_type(content_type), std::nullopt)
        << "content type \"" << content_type << "\"";
  }
}

TEST(CharsetOfContentType, IgnoresValuesWithBytesOutsideVisibleAscii) {
  // The character check covers the whole value before any trimming, so even a trailing line break
  // rejects it. The "\x01" literal is split because the "c" would extend the hex escape, and the
  // explicit length 26 keeps the final NUL.
  const std::string_view content_types[] = {
      "text/plain; charset=utf-8\r\n",
      "text/plain;\ncharset=utf-8",
      "text/plain; \x01" "charset=utf-8",
      "text/plain; charset=utf-8\x7F",
      "text/plain; charset=\"utf-8\"; x=\xC3\xA9",
      std::string_view("text/plain; charset=utf-8\0", 26),
  };
  for (std::string_view content_type : content_types) {
    EXPECT_EQ(charset_of_content_type(content_type), std::nullopt)
        << "content type \"" << content_type << "\"";
  }
}

}  // namespace
}  // namespace quillet::encoding
