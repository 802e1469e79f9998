#include "json/pretty.h"

#include <gtest/gtest.h>

namespace quillet::json {
namespace {

TEST(PrettySorted, LayoutOrderAndNumbers) {
  struct Case {
    std::string json;
    std::string pretty;
  };
  const Case cases[] = {
      {R"({"b":1,"a":[true,null]})", "{\n  \"a\": [\n    true,\n    null\n  ],\n  \"b\": 1\n}"},
      {R"({"destinations":[]})", "{\n  \"destinations\": []\n}"},
      {R"({"x":{}})", "{\n  \"x\": {}\n}"},
      {"[]", "[]"},
      {R"("text")", R"("text")"},
      {" 42 ", "42"},
      {"-7", "-7"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "18446744073709551616.0"},
      {"-9223372036854775809", "-9223372036854775808.0"},
      {"[1.5, 0.1, 2.0, 1e2, -0.0, 1E-7]", "[\n  1.5,\n  0.1,\n  2.0,\n  100.0,\n  -0.0,\n  1e-07\n]"},
      {R"({"a":1,"a":2})", "{\n  \"a\": 2\n}"},
      {R"({"Z":0,"a":0,"\u00e9":0,"A":0})", "{\n  \"A\": 0,\n  \"Z\": 0,\n  \"a\": 0,\n  \"\u00e9\": 0\n}"},
      {R"(["\u0001\/\b\f\n\r\t\"\\ é"])", "[\n  \"\\u0001/\\b\\f\\n\\r\\t\\\"\\\\ é\"\n]"},
      {R"({"id":"x","name":"n","upstream_base_url":"u","min_in_list_items":5,"proxy_path":"p","proxy_base_url":"b"})",
       "{\n  \"id\": \"x\",\n  \"min_in_list_items\": 5,\n  \"name\": \"n\",\n  \"proxy_base_url\": \"b\",\n"
       "  \"proxy_path\": \"p\",\n  \"upstream_base_url\": \"u\"\n}"},
      {R"({"list":[{"b":{"c":[{"d":1}]},"a":2},{"x":[]}],"z":0})",
       "{\n  \"list\": [\n    {\n      \"a\": 2,\n      \"b\": {\n        \"c\": [\n          {\n"
       "            \"d\": 1\n          }\n        ]\n      }\n    },\n    {\n      \"x\": []\n    }\n  ],\n"
       "  \"z\": 0\n}"},
      {R"({"big": [123456789012345678901234567890, "123456789012345678901234567890"]})",
       "{\n  \"big\": [\n    1.2345678901234568e+29,\n    \"123456789012345678901234567890\"\n  ]\n}"},
  };
  for (const auto& c : cases) {
    auto pretty = pretty_sorted(c.json);
    ASSERT_TRUE(pretty.has_value()) << c.json << ": " << pretty.error().text();
    EXPECT_EQ(*pretty, c.pretty) << c.json;
  }
}

TEST(PrettySorted, RejectsWhatIsNotOneDocumentWithAPosition) {
  const std::pair<std::string, std::string> cases[] = {
      {"SELECT 1;", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"a\":1} x", "trailing characters at line 1 column 9"},
      {"[1e400]", "number out of range at line 1 column 6"},
  };
  for (const auto& [json, message] : cases) {
    auto pretty = pretty_sorted(json);
    ASSERT_FALSE(pretty.has_value()) << json;
    EXPECT_EQ(pretty.error().text(), message) << json;
  }
  EXPECT_FALSE(pretty_sorted(std::string(200, '[') + std::string(200, ']')).has_value());
}

}  // namespace
}  // namespace quillet::json
