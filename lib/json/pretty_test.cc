/*
 * Runs JSON documents through print_pretty_sorted and compares what reaches the sink with text
 * written by hand, with the project's own string and double writers, or with a printer built on
 * simdjson's tree. The sinks are lambdas that join the pieces, count them, note that they were
 * called, or fail. Most tests repeat a document with several chunk sizes, since the split into
 * pieces must not change the joined text. Refusals are compared with check_syntax or with fixed
 * messages, and the random tests use fixed seeds.
 */
#include "json/pretty.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <charconv>
#include <map>
#include <random>

#include "test_data.h"

#include "json/locate.h"
#include "json/syntax.h"
#include "json/write.h"

namespace quillet::json {
namespace {

// Joins the pieces into one string, so a test can compare the whole output whatever the chunk
// size. On failure the text gathered so far is dropped and only the error comes back; tests that
// care about partial output bring their own sink.
std::expected<std::string, PrintError> print(std::string_view json, size_t chunk_size = 1 << 20) {
  std::string printed;
  const Sink append = [&](std::string_view bytes) -> Status {
    // The sink gets a view, so the bytes are copied here rather than kept by reference.
    printed += bytes;
    return {};
  };
  auto result = print_pretty_sorted(json, append, {.chunk_size = chunk_size});
  if (!result) return std::unexpected(std::move(result).error());
  return printed;
}

TEST(PrettySorted, LayoutOrderAndNumbers) {
  struct Case {
    std::string json;
    std::string pretty;
  };
  // The integer cases sit on the 64-bit limits. 18446744073709551615 is the largest unsigned value
  // and stays an integer; one more becomes a double and gains ".0". Likewise -9223372036854775809
  // is one below the signed range, so it rounds to -9223372036854775808.0.
  const Case cases[] = {
      {R"({"b":1,"a":[true,null]})", "{\n  \"a\": [\n    true,\n    null\n  ],\n  \"b\": 1\n}"},
      {R"({"destinations":[]})", "{\n  \"destinations\": []\n}"},
      {R"({"x":{}})", "{\n  \"x\": {}\n}"},
      {"[]", "[]"},
      {R"("text")", R"("text")"},
      {R"( "a\/\u00e9\n" )", R"("a/é\n")"},
      {" 42 ", "42"},
      {"-7", "-7"},
      {"true", "true"},
      {"null", "null"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "18446744073709551616.0"},
      {"-9223372036854775809", "-9223372036854775808.0"},
      {"[1.5, 0.1, 2.0, 1e2, -0.0, 1E-7]", "[\n  1.5,\n  0.1,\n  2.0,\n  100.0,\n  -0.0,\n  1e-07\n]"},
      // Too small for a double: zero, with its sign.
      {"[1e-400, -1e-400, 0.5e-330]", "[\n  0.0,\n  -0.0,\n  0.0\n]"},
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
      {R"({"\/":1,"\"q\"":2})", "{\n  \"\\\"q\\\"\": 2,\n  \"/\": 1\n}"},
      // Escaped keys in order still print as the writer writes them.
      {R"({"\u0041":{"\ud83d\ude00":[]},"b\/":0})", "{\n  \"A\": {\n    \"\xf0\x9f\x98\x80\": []\n  },\n  \"b/\": 0\n}"},
      // Objects out of order inside objects out of order, and in order inside them.
      {R"({"z":{"y":[{"b":1,"a":2}],"x":{"p":1,"q":2}},"a":[{"d":0,"c":0,"d":1}]})",
       "{\n  \"a\": [\n    {\n      \"c\": 0,\n      \"d\": 1\n    }\n  ],\n  \"z\": {\n    \"x\": {\n"
       "      \"p\": 1,\n      \"q\": 2\n    },\n    \"y\": [\n      {\n        \"a\": 2,\n        \"b\": 1\n"
       "      }\n    ]\n  }\n}"},
      {"-0", "0"},
      {"[-0, -0.0]", "[\n  0,\n  -0.0\n]"},
  };
  // Tiny pieces make every member and element cross a flush.
  for (const size_t chunk_size : {size_t{1}, size_t{5}, size_t{1} << 20}) {
    for (const auto& c : cases) {
      auto printed = print(c.json, chunk_size);
      // An assertion rather than an expectation, because the next line dereferences the result.
      ASSERT_TRUE(printed.has_value()) << c.json;
      EXPECT_EQ(*printed, c.pretty) << c.json << " in pieces of " << chunk_size;
    }
  }
}

// A large answer whose top object is out of order: its members are printed in order, the large
// ones in several pieces.
TEST(PrettySorted, LargeMembersOfAnObjectOutOfOrder) {
  // One printed item is a little over 3000 bytes, below the larger chunk size of 4096 used further
  // down, while the fifty together are far above it.
  const std::string sql(3000, 'x');
  std::string json = R"({"statements":[)";
  std::string expected_items;
  for (int i = 0; i < 50; ++i) {
    // The raw string puts a backslash and an n into the JSON, not a line break, so the string
    // takes the path for escapes. "sql" comes before "role", which makes every item an object out
    // of order inside the outer one.
    json += std::string(i ? "," : "") + R"({"sql":")" + sql + R"(\n","role":"r"})";
    expected_items += std::string(i ? ",\n" : "") + "    {\n      \"role\": \"r\",\n      \"sql\": \"" + sql + "\\n\"\n    }";
  }
  // Sorting has to bring "a" to the front from behind the large member, and the repeated
  // "bytes_in" must print once, with 8, the later value.
  json += R"(],"bytes_in":7,"a":[1],"bytes_in":8})";
  const std::string expected =
      "{\n  \"a\": [\n    1\n  ],\n  \"bytes_in\": 8,\n  \"statements\": [\n" + expected_items + "\n  ]\n}";
  for (const size_t chunk_size : {size_t{3}, size_t{4096}}) {
    std::string printed;
    size_t pieces = 0;
    const Sink append = [&](std::string_view bytes) -> Status {
      printed += bytes;
      ++pieces;
      return {};
    };
    ASSERT_TRUE(print_pretty_sorted(json, append, {.chunk_size = chunk_size}));
    EXPECT_EQ(printed, expected);
    // Guards against the whole object being gathered and handed over in a single call, which the
    // comparison of the joined text would not notice.
    EXPECT_GT(pieces, 1u);
  }
}

// Output goes out in pieces as it prints, objects out of order included.
TEST(PrettySorted, PrintsInPiecesAsItGoes) {
  std::string items;
  std::string expected_items;
  for (int i = 0; i < 2000; ++i) {
    items += std::string(i ? "," : "") + R"({"z":[1,2],"a":"x"})";
    expected_items += std::string(i ? "," : "") + "\n    {\n      \"a\": \"x\",\n      \"z\": [\n        1,\n        2\n      ]\n    }";
  }
  // The first document has its top object out of order, the second has it in order. Both must give
  // the same text, and both must do so in pieces.
  for (const std::string& json : {R"({"b":[)" + items + R"(],"a":0})", R"({"a":0,"b":[)" + items + "]}"}) {
    std::vector<std::string> pieces;
    const Sink append = [&](std::string_view bytes) -> Status {
      pieces.emplace_back(bytes);
      return {};
    };
    ASSERT_TRUE(print_pretty_sorted(json, append, {.chunk_size = 4096}));
    std::string printed;
    for (const auto& piece : pieces) printed += piece;
    EXPECT_EQ(printed, "{\n  \"a\": 0,\n  \"b\": [" + expected_items + "\n  ]\n}");
    // An item prints as about 71 bytes with its comma, so 2000 of them make about 142,000 bytes,
    // or some 34 chunks of 4096. Ten is a loose bound that leaves room for larger pieces but still
    // fails if the array is held back whole.
    EXPECT_GT(pieces.size(), 10u);
  }
}

// Strings are scanned several bytes at a time: a byte that needs an escape must be found wherever
// it sits, in short strings and in long ones, values and keys, and bytes that need none (DEL,
// non-ASCII) left alone. Each prints as the writer writes its bytes.
TEST(PrettySorted, StringsEscapedAsTheWriterDoes) {
  // The lengths 0, 3, 13 and 5000 before and after the special byte move it to different offsets
  // and leave different amounts of text behind it, so both wide steps and short remainders of a
  // scan are met.
  const std::string fillers[] = {"", "abc", std::string(13, 'x'), std::string(5000, 'y')};
  struct Special {
    std::string written;
    std::string bytes;
  };
  // Each entry pairs the spelling in the JSON text with the bytes it stands for. They differ for
  // escapes, and are equal for DEL and the raw two-byte character, which must pass through
  // unchanged.
  const Special specials[] = {{R"(\")", "\""},         {R"(\\)", "\\"},
                              {R"(\n)", "\n"},         {R"(\u001f)", "\x1f"},
                              {R"(\u0001)", "\x01"},   {R"(\/)", "/"},
                              {"\x7f", "\x7f"},        {"\xc3\xa9", "\xc3\xa9"},
                              {R"(\u0080 \u00ff)", "\xc2\x80 \xc3\xbf"}, {R"(\ud83d\ude00)", "\xf0\x9f\x98\x80"}};
  for (const std::string& before : fillers) {
    for (const Special& special : specials) {
      for (const std::string& after : fillers) {
        std::string expected;
        // The writer gets the unescaped bytes and adds the quotation marks itself, so its result
        // is compared directly with the printed document.
        append_json_string(expected, before + special.bytes + after);
        const std::string text = "\"" + before + special.written + after + "\"";
        EXPECT_EQ(print(text), expected) << before.size() << special.written << after.size();
        // The same string as an array element and, below, as a key: keys are read and printed by
        // other code than values. The chunk size of 7 is shorter than most of these outputs, so
        // flushing is exercised too.
        EXPECT_EQ(print("[" + text + "]", 7), "[\n  " + expected + "\n]") << before.size() << special.written << after.size();
        EXPECT_EQ(print("{" + text + ":0}", 7), "{\n  " + expected + ": 0\n}") << before.size() << special.written << after.size();
      }
    }
  }
}

TEST(PrettySorted, StopsAtTheFirstFailedWrite) {
  std::string json = "[";
  // An object prints as about 37 bytes, so the array would take some 37,000 bytes, hundreds of
  // pieces at a chunk size of 64. There are plenty of chances to call the sink again after its
  // first failure.
  for (int i = 0; i < 1000; ++i) json += std::string(i ? "," : "") + R"({"b":1,"a":"text"})";
  json += "]";
  int calls = 0;
  const Sink broken = [&](std::string_view) -> Status {
    ++calls;
    // The number matters only in that the same error must come back out of the printer below.
    return std::unexpected(Error::os(32));
  };
  auto printed = print_pretty_sorted(json, broken, {.chunk_size = 64});
  ASSERT_FALSE(printed.has_value());
  // PrintError holds either a ReadError or an Error. A failed write must arrive as the latter, so
  // that it is not mistaken for a bad document.
  ASSERT_TRUE(std::holds_alternative<Error>(printed.error()));
  EXPECT_EQ(std::get<Error>(printed.error()).diagnostic(), Error::os(32).diagnostic());
  EXPECT_EQ(calls, 1);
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
    // check_syntax gives the verdict that the printer has to match; no list of expected results is
    // kept here.
    auto checked = check_syntax(text);
    ++files;
    SCOPED_TRACE(path.filename().string());
    bool wrote = false;
    const Sink note = [&](std::string_view) -> Status {
      wrote = true;
      return {};
    };
    // With a chunk size of one, anything printed before a late fault was found would go straight
    // to the sink instead of waiting unseen in a buffer.
    auto printed = print_pretty_sorted(text, note, {.chunk_size = 1});
    // Has to stop the test on a mismatch: if the document was refused by the reader but printed,
    // the call to error() below would have no error to read.
    ASSERT_EQ(printed.has_value(), checked.has_value());
    if (!checked) {
      EXPECT_FALSE(wrote);
      EXPECT_EQ(std::get<ReadError>(printed.error()), checked.error());
    }
  }
  // Without this, a missing or nearly empty data directory would let the loop pass with little or
  // nothing checked.
  EXPECT_GT(files, 300);
}

TEST(PrettySorted, RejectsWhatIsNotOneDocumentWithAPosition) {
  // Columns count from one. When the text ends too early, the column is the number of bytes read:
  // 6 for the unclosed object, and 0 for the empty document. For "[1e400]" it is 6, the last digit
  // of the number.
  const std::pair<std::string, std::string> cases[] = {
      {"SELECT 1;", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"a\":1} x", "trailing characters at line 1 column 9"},
      {"[1e400]", "number out of range at line 1 column 6"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[01]", "invalid number at line 1 column 3"},
      {"[1.]", "invalid number at line 1 column 4"},
      {"[-]", "invalid number at line 1 column 3"},
      {"[1e+]", "invalid number at line 1 column 5"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"[\"a\tb\"]", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
      {R"(["\x"])", "invalid escape at line 1 column 4"},
      {R"(["\u12"])", "invalid escape at line 1 column 7"},
      {R"(["\ud800"])", "unexpected end of hex escape at line 1 column 9"},
      {R"(["\udc00\ud800"])", "lone leading surrogate in hex escape at line 1 column 8"},
      {R"({"\u00e":1})", "invalid escape at line 1 column 8"},
      {"[\"\xff\"]", "invalid unicode code point at line 1 column 4"},
      {"[tru]", "expected ident at line 1 column 5"},
      {"[nul", "EOF while parsing a value at line 1 column 4"},
      {"[] []", "trailing characters at line 1 column 4"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"[\"abc", "EOF while parsing a string at line 1 column 5"},
      {"\"abc\\", "EOF while parsing a string at line 1 column 5"},
      {"-", "EOF while parsing a value at line 1 column 1"},
  };
  // For a depth of 3 this gives "[[[]]]".
  auto nested = [](int depth) {
    return std::string(static_cast<size_t>(depth), '[') + std::string(static_cast<size_t>(depth), ']');
  };
  for (const auto& [json, message] : cases) {
    bool wrote = false;
    const Sink note = [&](std::string_view) -> Status {
      wrote = true;
      return {};
    };
    auto printed = print_pretty_sorted(json, note, {.chunk_size = 1});
    ASSERT_FALSE(printed.has_value()) << json;
    EXPECT_FALSE(wrote) << json;
    EXPECT_EQ(std::get<ReadError>(printed.error()).text(), message) << json;
  }
  // The limit is inclusive: exactly max_depth open brackets are accepted. The next document wraps
  // the same text in an object and an array, two levels more, and must be refused.
  EXPECT_TRUE(print(nested(max_depth)).has_value());
  auto deeper = print(R"({"a":[1,2,)" + nested(max_depth) + "]}");
  ASSERT_FALSE(deeper.has_value());
  // Only the reason is compared, since the column would change with max_depth.
  EXPECT_EQ(std::get<ReadError>(deeper.error()).reason, "recursion limit exceeded");
}

// Random documents of every kind of value, each with the text that simdjson's tree reads the
// same: it takes no integer beyond 64 bits, which the printer reads as a double.
class Generator {
 public:
  // The seed alone decides the document, so the seed in a failure message is enough to build it
  // again. The standard leaves the algorithm of uniform_int_distribution open, so another standard
  // library may give other documents for it.
  explicit Generator(unsigned seed) : random_(seed) {}

  std::pair<std::string, std::string> document() {
    text_.clear();
    tree_text_.clear();
    space();
    // One document in five is a bare scalar; the others start with an object or an array at depth
    // 0.
    if (pick(5) == 0) {
      scalar();
    } else {
      container(0);
    }
    space();
    return {text_, tree_text_};
  }

 private:
  // A number from 0 to n - 1. n must not be zero, because n - 1 would wrap around to the largest
  // size_t.
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random_); }

  void add(std::string_view text) { add(text, text); }
  // Both texts grow only through here, which keeps them alike except where a scalar needs another
  // spelling for simdjson.
  void add(std::string_view text, std::string_view tree_text) {
    text_ += text;
    tree_text_ += tree_text;
  }

  void space() {
    static const char* const spaces[] = {"", "", "", " ", "\n  ", "\t", "\r\n"};
    add(spaces[pick(std::size(spaces))]);
  }

  void container(int depth) {
    const bool object = pick(2) == 0;
    add(object ? "{" : "[");
    space();
    // From none to five entries, so empty containers turn up as well, with or without space
    // between their brackets.
    const size_t count = pick(6);
    for (size_t i = 0; i < count; ++i) {
      if (i > 0) {
        add(",");
        space();
      }
      if (object) {
        // Few keys, so that duplicates and disorder are common, some of them escaped and some the
        // same key spelled two ways.
        static const char* const keys[] = {"a",      "b",       "id",     "Z",           "é",         "name",
                                           "",       "a b",     "日本",   R"(\u0061)",   R"(\u00e9)", R"(a\n)",
                                           R"(\"q)", R"(\/)",   R"(\\)",  R"(\ud83d\ude00)", R"(\u0000)"};
        add("\"");
        add(keys[pick(std::size(keys))]);
        add("\"");
        space();
        add(":");
        space();
      }
      value(depth + 1);
      space();
    }
    add(object ? "}" : "]");
  }

  void value(int depth) {
    // Containers stand at depths 0 to 5, so at most six are nested; from depth 6 on only scalars
    // follow, which ends the recursion.
    if (depth < 6 && pick(4) == 0) return container(depth);
    scalar();
  }

  void scalar() {
    // tree_text is null when simdjson reads the token as it stands.
    struct Scalar {
      const char* text;
      const char* tree_text;
    };
    // The second spelling adds ".0" to integers that do not fit 64 bits. 9999999999999999999 needs
    // none because it still fits unsigned, while its negative is below the signed range and does.
    static const Scalar scalars[] = {
        {"0", nullptr}, {"-0", nullptr}, {"7", nullptr}, {"-7", nullptr}, {"1099511627776", nullptr},
        {"999999999999999999", nullptr}, {"-999999999999999999", nullptr}, {"9999999999999999999", nullptr},
        {"-9999999999999999999", "-9999999999999999999.0"}, {"18446744073709551615", nullptr},
        {"18446744073709551616", "18446744073709551616.0"}, {"-9223372036854775808", nullptr},
        {"123456789012345678901234567890", "123456789012345678901234567890.0"}, {"0.5", nullptr},
        {"-0.0", nullptr}, {"2.50", nullptr}, {"1e2", nullptr}, {"1E-7", nullptr}, {"0.000001", nullptr},
        {"123.456e+3", nullptr}, {"1.7976931348623157e308", nullptr}, {"5e-324", nullptr}, {"0.123456", nullptr},
        {"true", nullptr}, {"false", nullptr}, {"null", nullptr}, {R"("")", nullptr}, {R"("dest-42")", nullptr},
        {R"("a\"b\\c\/d")", nullptr}, {R"("\b\f\n\r\t")", nullptr}, {R"("\u0000\u001f\u0020\u007f")", nullptr},
        {R"("\u00e9\u65e5\ud83d\ude00")", nullptr}, {R"("\u0022\u005c")", nullptr},
        {"\"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80\"", nullptr}, {R"("SELECT 'x' -- \"y\"\n")", nullptr}};
    const Scalar& s = scalars[pick(std::size(scalars))];
    add(s.text, s.tree_text ? s.tree_text : s.text);
  }

  std::mt19937 random_;
  std::string text_;
  std::string tree_text_;
};

// The layout made from simdjson's tree: members gathered in a map, the last of a key kept.
void print_tree(simdjson::dom::element element, size_t depth, std::string& out) {
  // The indentation of the entries, two spaces per level: four at depth 1. The closing bracket
  // stands one level out, hence the substr(2) further down.
  const std::string indent(2 * depth + 2, ' ');
  switch (element.type()) {
    case simdjson::dom::element_type::OBJECT: {
      // std::string compares its characters as unsigned bytes, so non-ASCII keys sort after the
      // ASCII ones, the order expected of the printer.
      std::map<std::string, simdjson::dom::element> members;
      // The tree keeps repeated keys in the order of the text, so overwriting leaves the last
      // value.
      for (auto field : simdjson::dom::object(element)) members.insert_or_assign(std::string(field.key), field.value);
      if (members.empty()) {
        out += "{}";
        return;
      }
      const char* mark = "{\n";
      for (const auto& [key, value] : members) {
        out += mark + indent;
        append_json_string(out, key);
        out += ": ";
        print_tree(value, depth + 1, out);
        mark = ",\n";
      }
      out += "\n" + indent.substr(2) + "}";
      return;
    }
    case simdjson::dom::element_type::ARRAY: {
      const char* mark = "[\n";
      for (simdjson::dom::element item : simdjson::dom::array(element)) {
        out += mark + indent;
        print_tree(item, depth + 1, out);
        mark = ",\n";
      }
      // The mark still begins with a bracket only if the loop never ran, that is, for an empty
      // array.
      out += mark[0] == '[' ? "[]" : "\n" + indent.substr(2) + "]";
      return;
    }
    case simdjson::dom::element_type::STRING: append_json_string(out, std::string_view(element)); return;
    case simdjson::dom::element_type::INT64: out += std::to_string(int64_t(element)); return;
    // simdjson reports this type only for integers above the signed range, so the two integer
    // cases do not overlap.
    case simdjson::dom::element_type::UINT64: out += std::to_string(uint64_t(element)); return;
    case simdjson::dom::element_type::DOUBLE: {
      char buffer[kMaxDouble];
      out.append(buffer, write_double(buffer, double(element)));
      return;
    }
    case simdjson::dom::element_type::BOOL: out += bool(element) ? "true" : "false"; return;
    case simdjson::dom::element_type::NULL_VALUE: out += "null"; return;
  }
}

TEST(PrettySorted, PrintsAsSimdjsonsTreeReads) {
  // One parser serves all seeds. Its elements point into storage that the next parse overwrites,
  // so the expected text is finished before the loop goes round.
  simdjson::dom::parser parser;
  for (unsigned seed = 1; seed <= 400; ++seed) {
    const auto [json, tree_text] = Generator(seed).document();
    simdjson::dom::element root;
    // simdjson may read past the end of its input, which padded_string makes room for. The copy
    // can go after this line, as the tree keeps its strings in the parser.
    ASSERT_EQ(parser.parse(simdjson::padded_string(tree_text)).get(root), simdjson::SUCCESS) << tree_text;
    std::string expected;
    print_tree(root, 0, expected);
    for (const size_t chunk_size : {size_t{1}, size_t{16}, size_t{1} << 20}) {
      EXPECT_EQ(print(json, chunk_size), expected) << "seed " << seed << " chunk " << chunk_size << ": " << json;
    }
  }
}

// Decimals are printed as their doubles are: mostly as written, otherwise converted. Every length
// of whole part and fraction, leading and trailing zeros, and exponents of two and three digits.
TEST(PrettySorted, DecimalsPrintAsTheirDoubles) {
  std::mt19937 random(11);
  // With nonzero_first the first digit is drawn from '1' to '9', because JSON allows no leading
  // zero in a whole part of several digits.
  auto digits = [&](size_t count, bool nonzero_first) {
    std::string text;
    for (size_t i = 0; i < count; ++i) {
      const char lowest = i == 0 && nonzero_first ? '1' : '0';
      text += static_cast<char>(lowest + std::uniform_int_distribution<int>(0, '9' - lowest)(random));
    }
    return text;
  };
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random); };
  std::string json = "[";
  std::string expected = "[";
  for (int i = 0; i < 20000; ++i) {
    std::string token = pick(3) == 0 ? "-" : "";
    // Half of the whole parts are "0". The rest have up to 18 digits, or in a quarter of the cases
    // up to 120, which is far more than a double can hold exactly.
    token += pick(2) == 0 ? "0" : digits(1 + pick(pick(4) == 0 ? 120 : 18), true);
    token += '.';
    // A third of the fractions begin with up to 109 zeros, which gives values small enough for
    // exponents of three digits; the others begin with at most two.
    token.append(pick(3) == 0 ? pick(110) : pick(3), '0');
    token += digits(1 + pick(17), false);
    if (pick(5) == 0) token += "0";
    double value = 0;
    // Cannot fail for range: the values stay below 1e120, and the smallest that is not zero is
    // about 1e-126. A failure would mean that the token itself is malformed.
    ASSERT_EQ(std::from_chars(token.data(), token.data() + token.size(), value).ec, std::errc()) << token;
    char printed[kMaxDouble];
    json += i ? "," : "";
    json += token;
    expected += i ? ",\n  " : "\n  ";
    expected.append(printed, write_double(printed, value));
  }
  json += "]";
  expected += "\n]";
  EXPECT_EQ(print(json), expected);
}

}  // namespace
}  // namespace quillet::json
