/*
 * Tests the two writers of JSON text by comparing their output byte for byte with the expected
 * form.
 */
#include "json/write.h"

#include <gtest/gtest.h>

#include <limits>

namespace quillet::json {
namespace {

TEST(AppendJsonString, Escaping) {
  struct Case {
    std::string_view text;
    std::string_view json;
  };
  // The view with the NUL byte needs its explicit length of 4. The last case is nine bytes, so it
  // passes through both the eight-byte test and the byte table.
  const Case cases[] = {
      {"", "\"\""},
      {"plain / text", "\"plain / text\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {std::string_view("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80\""},
  };
  for (const Case& c : cases) {
    // The existing "x" shows that the string is appended, not assigned.
    std::string out = "x";
    append_json_string(out, c.text);
    EXPECT_EQ(out.substr(0, 1), "x");
    EXPECT_EQ(out.substr(1), c.json);
  }
}

TEST(WriteDouble, ShortestFormKeptADouble) {
  struct Case {
    double value;
    std::string_view json;
  };
  // 2.0 comes out of to_chars as "2" and gains ".0"; 1e-7 already has an exponent and gains
  // nothing.
  const Case cases[] = {
      {2.0, "2.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {1e-7, "1e-07"},
      {1e300, "1e+300"},
      {123456789012345678901234567890.0, "1.2345678901234568e+29"},
      {-9223372036854775808.0, "-9223372036854775808.0"},
      {-2.2250738585072014e-308, "-2.2250738585072014e-308"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const Case& c : cases) {
    char buffer[kMaxDouble];
    EXPECT_EQ(std::string_view(buffer, write_double(buffer, c.value)), c.json);
  }
}

}  // namespace
}  // namespace quillet::json
