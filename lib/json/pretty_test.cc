#include "json/pretty.h"

#include <gtest/gtest.h>

#include "test_data.h"

#include "json/locate.h"
#include "json/syntax.h"

namespace quillet::json {
namespace {

// Every test runs every way a document can be printed: straight from its text, from a tree, and
// walked in place.
struct Way {
  const char* name;
  double memory_limit;
  bool from_text;
};
constexpr Way kWays[] = {{"text", 1e9, true}, {"tree", 1e9, false}, {"in place", 0, false}};

std::expected<std::string, PrintError> print(const std::string& json, const Way& way, size_t chunk_size = 1 << 20) {
  std::string printed;
  const Sink append = [&](std::string_view bytes) -> Status {
    printed += bytes;
    return {};
  };
  auto result = print_pretty_sorted(json, append, {.chunk_size = chunk_size, .memory_limit = way.memory_limit, .from_text = way.from_text});
  if (!result) return std::unexpected(std::move(result).error());
  return printed;
}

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
      // Keys compare by their unescaped bytes, and an escaped spelling of a key is the same key.
      {R"({"b":1,"\u0061":2,"a\n":3,"a":4,"\u00e9":5,"é":6})",
       "{\n  \"a\": 4,\n  \"a\\n\": 3,\n  \"b\": 1,\n  \"é\": 6\n}"},
      // Objects out of order inside objects out of order, and in order inside them.
      {R"({"z":{"y":[{"b":1,"a":2}],"x":{"p":1,"q":2}},"a":[{"d":0,"c":0,"d":1}]})",
       "{\n  \"a\": [\n    {\n      \"c\": 0,\n      \"d\": 1\n    }\n  ],\n  \"z\": {\n    \"x\": {\n"
       "      \"p\": 1,\n      \"q\": 2\n    },\n    \"y\": [\n      {\n        \"a\": 2,\n        \"b\": 1\n"
       "      }\n    ]\n  }\n}"},
      {"-0", "0"},
      {"[-0, -0.0]", "[\n  0,\n  -0.0\n]"},
  };
  // Tiny pieces make every member and element cross a flush, with reordering still to come.
  for (const Way& way : kWays) {
    for (const size_t chunk_size : {size_t{1}, size_t{5}, size_t{1} << 20}) {
      for (const auto& c : cases) {
        auto printed = print(c.json, way, chunk_size);
        ASSERT_TRUE(printed.has_value()) << c.json << " " << way.name;
        EXPECT_EQ(*printed, c.pretty) << c.json << " " << way.name << " in pieces of " << chunk_size;
      }
    }
  }
}

// A large answer whose top object is out of order: its members are held, reordered and then handed
// on, the large ones whole and the small ones gathered.
TEST(PrettySorted, LargeMembersOfAnObjectOutOfOrder) {
  const std::string sql(3000, 'x');
  std::string json = R"({"statements":[)";
  std::string expected_items;
  for (int i = 0; i < 50; ++i) {
    json += std::string(i ? "," : "") + R"({"sql":")" + sql + R"(\n","role":"r"})";
    expected_items += std::string(i ? ",\n" : "") + "    {\n      \"role\": \"r\",\n      \"sql\": \"" + sql + "\\n\"\n    }";
  }
  json += R"(],"bytes_in":7,"a":[1],"bytes_in":8})";
  const std::string expected =
      "{\n  \"a\": [\n    1\n  ],\n  \"bytes_in\": 8,\n  \"statements\": [\n" + expected_items + "\n  ]\n}";
  for (const Way& way : kWays) {
    for (const size_t chunk_size : {size_t{3}, size_t{4096}}) {
      SCOPED_TRACE(way.name);
      std::string printed;
      size_t pieces = 0;
      const Sink append = [&](std::string_view bytes) -> Status {
        printed += bytes;
        ++pieces;
        return {};
      };
      ASSERT_TRUE(print_pretty_sorted(json, append, {.chunk_size = chunk_size, .memory_limit = way.memory_limit, .from_text = way.from_text}));
      EXPECT_EQ(printed, expected);
      EXPECT_GT(pieces, 1u);
    }
  }
}

// Strings are scanned several bytes at a time: a byte that needs an escape must be found wherever it
// sits, in short strings and in long ones, and bytes that need none (DEL, non-ASCII) left alone.
TEST(PrettySorted, StringsEscapedAsTheWriterDoes) {
  const std::string fillers[] = {"", "abc", std::string(13, 'x'), std::string(5000, 'y')};
  const std::string specials[] = {R"(\")", R"(\\)", R"(\n)", R"(\u001f)", R"(\u0001)", "\x7f", "\xc3\xa9", R"(\u0080 \u00ff)"};
  for (const Way& way : kWays) {
    for (const std::string& before : fillers) {
      for (const std::string& special : specials) {
        for (const std::string& after : fillers) {
          const std::string json = "[\"" + before + special + after + "\"]";
          // A document that is one string is printed by the writer itself.
          auto text = print(R"(")" + before + special + after + R"(")", way);
          ASSERT_TRUE(text.has_value());
          auto printed = print(json, way, 7);
          ASSERT_TRUE(printed.has_value()) << json;
          EXPECT_EQ(*printed, "[\n  " + *text + "\n]") << way.name << " " << before.size() << special << after.size();
        }
      }
    }
  }
}

TEST(PrettySorted, StopsAtTheFirstFailedWrite) {
  std::string json = "[";
  for (int i = 0; i < 1000; ++i) json += std::string(i ? "," : "") + R"({"b":1,"a":"text"})";
  json += "]";
  for (const Way& way : kWays) {
    SCOPED_TRACE(way.name);
    int calls = 0;
    const Sink broken = [&](std::string_view) -> Status {
      ++calls;
      return std::unexpected(Error::os(32));
    };
    auto printed = print_pretty_sorted(json, broken, {.chunk_size = 64, .memory_limit = way.memory_limit, .from_text = way.from_text});
    ASSERT_FALSE(printed.has_value());
    ASSERT_TRUE(std::holds_alternative<Error>(printed.error()));
    EXPECT_EQ(std::get<Error>(printed.error()).diagnostic(), Error::os(32).diagnostic());
    EXPECT_EQ(calls, 1);
  }
}

// The printer accepts exactly what the reader accepts, refuses the rest with the same report, and
// writes nothing for a document it refuses, however late in the text the fault is.
TEST(PrettySorted, AgreesWithTheReaderOnTheConformanceSuite) {
  const auto paths = testing::list_test_data("jsontestsuite/test_parsing");
  ASSERT_TRUE(paths.has_value()) << paths.error();
  int files = 0;
  for (const auto& path : *paths) {
    const auto read = testing::read_file_bytes(path);
    ASSERT_TRUE(read.has_value()) << read.error();
    const std::string& text = *read;
    auto checked = check_syntax(text);
    ++files;
    for (const Way& way : kWays) {
      SCOPED_TRACE(path.filename().string() + " " + way.name);
      bool wrote = false;
      const Sink note = [&](std::string_view) -> Status {
        wrote = true;
        return {};
      };
      auto printed = print_pretty_sorted(text, note, {.chunk_size = 1, .memory_limit = way.memory_limit, .from_text = way.from_text});
      ASSERT_EQ(printed.has_value(), checked.has_value());
      if (!checked) {
        EXPECT_FALSE(wrote);
        EXPECT_EQ(std::get<ReadError>(printed.error()), checked.error());
      }
    }
  }
  EXPECT_GT(files, 300);
}

TEST(PrettySorted, RejectsWhatIsNotOneDocumentWithAPosition) {
  const std::pair<std::string, std::string> cases[] = {
      {"SELECT 1;", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"a\":1} x", "trailing characters at line 1 column 9"},
      {"[1e400]", "number out of range at line 1 column 6"},
  };
  auto nested = [](int depth) {
    return std::string(static_cast<size_t>(depth), '[') + std::string(static_cast<size_t>(depth), ']');
  };
  for (const Way& way : kWays) {
    SCOPED_TRACE(way.name);
    for (const auto& [json, message] : cases) {
      auto pretty = print(json, way);
      ASSERT_FALSE(pretty.has_value()) << json;
      EXPECT_EQ(std::get<ReadError>(pretty.error()).text(), message) << json;
    }
    EXPECT_TRUE(print(nested(max_depth), way).has_value());
    auto deeper = print(R"({"a":[1,2,)" + nested(max_depth) + "]}", way);
    ASSERT_FALSE(deeper.has_value());
    EXPECT_EQ(std::get<ReadError>(deeper.error()).reason, "recursion limit exceeded");
  }
}

}  // namespace
}  // namespace quillet::json
