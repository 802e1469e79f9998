/*
 * Tests check_syntax against a table of small documents, the nesting limit and a directory of
 * conformance samples. The table pins the exact message, line and column, which come from the
 * byte-by-byte look, since the fast parser gives no position. The conformance test also calls
 * locate_syntax_error directly, because check_syntax does not reach it for a document the fast
 * parser accepts.
 */
#include "json/syntax.h"

#include <gtest/gtest.h>

#include "test_data.h"

#include "json/locate.h"

namespace quillet::json {
namespace {

struct Case {
  std::string_view json;
  std::string_view error;  // empty when the document is well formed
};

const Case cases[] = {
    {"", "EOF while parsing a value at line 1 column 0"},
    {"  \n ", "EOF while parsing a value at line 2 column 1"},
    {"x", "expected value at line 1 column 1"},
    {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
    {"{} x", "trailing characters at line 1 column 4"},
    {"{}\n\n  }", "trailing characters at line 3 column 3"},
    {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
    {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
    {"\"abc", "EOF while parsing a string at line 1 column 4"},
    {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
    {"{1:2}", "key must be a string at line 1 column 2"},
    {"{\"a\":1,2}", "key must be a string at line 1 column 8"},
    {"{\"a\" 1}", "expected `:` at line 1 column 6"},
    {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
    {"[1 2]", "expected `,` or `]` at line 1 column 4"},
    {"[", "EOF while parsing a list at line 1 column 1"},
    {"[1,", "EOF while parsing a value at line 1 column 3"},
    {"[\n1,\n]", "trailing comma at line 3 column 1"},
    {"{\"a\":1,}", "trailing comma at line 1 column 8"},
    {"\"\\x\"", "invalid escape at line 1 column 3"},
    {"\"\\u12x4\"", "invalid escape at line 1 column 6"},
    {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
    {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
    {"[01]", "invalid number at line 1 column 3"},
    {"[-]", "invalid number at line 1 column 3"},
    {"[1.]", "invalid number at line 1 column 4"},
    {"[1e+]", "invalid number at line 1 column 5"},
    {"1.", "EOF while parsing a value at line 1 column 2"},
    {"1e400", "number out of range at line 1 column 5"},
    {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
    {"{\n  \"a\": tru\n}", "expected ident at line 3 column 0"},
    {"nul", "EOF while parsing a value at line 1 column 3"},
    {"[\"\xFF\"]", "invalid unicode code point at line 1 column 4"},
    // Integers beyond 64 bits are read as doubles, and tiny values as zero.
    {"[100000000000000000000000, -100000000000000000000000, 1e-400]", ""},
    {" {\"a\": [true, false, null, -0.5e-3, \"\\ud83d\\ude00\\n\"]} \r\n\t", ""},
};

TEST(CheckSyntax, ReportsReasonAndPosition) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto checked = check_syntax(c.json);
    if (c.error.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a success.
      EXPECT_TRUE(checked.has_value()) << checked.error().text();
    } else {
      // Calling error() on a success is undefined, so this must stop the test; the cases after it
      // are then not run.
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().text(), c.error);
    }
  }
}

// A depth of 2 gives `[[]]`; a negative depth would turn into a huge count.
std::string nested(int depth) { return std::string(static_cast<size_t>(depth), '[') + std::string(static_cast<size_t>(depth), ']'); }

TEST(CheckSyntax, NestingLimit) {
  EXPECT_TRUE(check_syntax(nested(max_depth)).has_value());
  auto deeper = check_syntax(nested(max_depth + 1));
  ASSERT_FALSE(deeper.has_value());
  // The column is spelled out, so a change of max_depth has to change this string too.
  EXPECT_EQ(deeper.error().text(), "recursion limit exceeded at line 1 column 129");
  // The object is a level of its own, so max_depth arrays inside it are one level too many.
  auto objects = check_syntax("{\"a\":" + nested(max_depth) + "}");
  ASSERT_FALSE(objects.has_value());
  EXPECT_EQ(objects.error().reason, "recursion limit exceeded");
}

// The fast validator and the byte-by-byte reader must agree on every sample, or a document the
// first refuses could pass unexplained, and one it accepts could hide a fault the second sees.
TEST(CheckSyntax, ConformanceSuite) {
  const auto paths = testing::list_test_data("jsontestsuite/test_parsing");
  ASSERT_TRUE(paths.has_value()) << paths.error();
  int files = 0;
  for (const auto& path : *paths) {
    const std::string name = path.filename().string();
    const auto read = testing::read_file_bytes(path);
    ASSERT_TRUE(read.has_value()) << read.error();
    const std::string& text = *read;
    SCOPED_TRACE(name);
    auto checked = check_syntax(text);
    // Run on accepted samples as well, to compare the two readers.
    auto located = locate_syntax_error(text);
    ++files;
    // Samples with neither prefix have no verdict to check; both readers still have to get through
    // them.
    if (name.starts_with("y_")) {
      EXPECT_TRUE(checked.has_value()) << checked.error().text();
      EXPECT_FALSE(located.has_value());
    } else if (name.starts_with("n_")) {
      ASSERT_FALSE(checked.has_value());
      EXPECT_GE(checked.error().line, 1u);
      EXPECT_TRUE(located.has_value());
    }
  }
  // Without this, an empty or incomplete sample directory would pass unnoticed.
  EXPECT_GT(files, 300);
}

}  // namespace
}  // namespace quillet::json
