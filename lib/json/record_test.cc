/*
 * Fills small records from literal documents and compares either the values or the whole error
 * text with its line and column. The shapes come from builder functions called anew for each read.
 * Malformed documents also go through locate_syntax_error, whose report must equal the reader's,
 * since read_into turns to it whenever its own pass stops. Tables of cases run in loops under
 * SCOPED_TRACE, so a failure names its document.
 */
#include "json/record.h"

#include <gtest/gtest.h>

#include "test_data.h"

#include "json/locate.h"

namespace quillet::json {
namespace {

// Neither member is optional, so a document must give both. The defaulted comparison lets
// EXPECT_EQ compare an Item inside an optional or a vector.
struct Item {
  std::string id;
  uint64_t size = 0;
  bool operator==(const Item&) const = default;
};

// Has a member of each scalar kind and a nested record; only name is required.
struct Probe {
  std::string name;
  std::optional<std::string> note;
  std::optional<uint64_t> count;
  std::optional<bool> on;
  std::optional<Item> item;
};

struct List {
  std::vector<Item> items;
};

// The optional keeps a missing or null member (nullopt) apart from [], which emplaces an empty
// vector.
struct Tagged {
  std::optional<std::vector<std::string>> tags;
};

// The order of the member calls is the order in which the array form gives the values: ["x", 3] is
// id, then size.
RecordType<Item> item_type() { return RecordType<Item>("Item").member("id", &Item::id).member("size", &Item::size); }

// The temporary from item_type() may go after the call, because add_nested copies the shared_ptr
// to its shape.
RecordType<Probe> probe_type() {
  return RecordType<Probe>("Probe")
      .member("name", &Probe::name)
      .member("note", &Probe::note)
      .member("count", &Probe::count)
      .member("on", &Probe::on)
      .member("item", &Probe::item, item_type());
}

RecordType<List> list_type() { return RecordType<List>("List").member("items", &List::items, item_type()); }

RecordType<Tagged> tagged_type() { return RecordType<Tagged>("Tagged").member("tags", &Tagged::tags); }

TEST(ReadRecord, ReadsMembersAndSkipsUnknownOnes) {
  // The members come out of declared order, and other and more have no place in Probe, so skip
  // walks and checks them. The count is 2^64 - 1, the largest uint64_t.
  auto probe = read_record(R"({"other": {"deep": [1, {"x": null}]}, "count": 18446744073709551615,
      "on": false, "item": {"size": 7, "id": "i\u00e9"}, "name": "n\"q", "note": null, "more": -2.5})",
                           probe_type());
  ASSERT_TRUE(probe.has_value()) << probe.error().text();
  EXPECT_EQ(probe->name, "n\"q");
  // A null for an optional member returns before assign is called, so the member keeps its initial
  // empty state.
  EXPECT_EQ(probe->note, std::nullopt);
  EXPECT_EQ(probe->count, 18446744073709551615u);
  EXPECT_EQ(probe->on, false);
  EXPECT_EQ(probe->item, (Item{"i\xC3\xA9", 7}));
}

TEST(ReadRecord, OptionalMembersMayBeMissing) {
  auto probe = read_record(R"({"name": ""})", probe_type());
  ASSERT_TRUE(probe.has_value()) << probe.error().text();
  EXPECT_EQ(probe->note, std::nullopt);
  EXPECT_EQ(probe->count, std::nullopt);
  EXPECT_EQ(probe->item, std::nullopt);
}

TEST(ReadRecord, ArraysOfRecordsInEitherForm) {
  auto list = read_record(R"({"items": [{"id": "a", "size": 1}, ["b", 2]]})", list_type());
  ASSERT_TRUE(list.has_value()) << list.error().text();
  EXPECT_EQ(list->items, (std::vector<Item>{{"a", 1}, {"b", 2}}));
  auto empty = read_record(R"({"items": []})", list_type());
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->items.empty());
}

TEST(ReadRecord, RecordGivenAsArray) {
  auto item = read_record(R"(["x", 3])", item_type());
  ASSERT_TRUE(item.has_value()) << item.error().text();
  EXPECT_EQ(*item, (Item{"x", 3}));
}

// Columns follow the kind of the wrong value: in {"name": 5} the scalar ends at byte 10 and column
// 10 is reported; in {"name":{"a":1}} the map starts at byte 9, so the column is 8, the bytes
// before it.
TEST(ReadRecord, Errors) {
  struct Case {
    std::string_view json;
    std::string_view error;
  };
  const Case cases[] = {
      {R"({"name": 5})", "invalid type: integer `5`, expected a string at line 1 column 10"},
      {R"({"name":"a","note":-5})", "invalid type: integer `-5`, expected a string at line 1 column 21"},
      {R"({"name":true})", "invalid type: boolean `true`, expected a string at line 1 column 12"},
      {R"({"name":null})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"name":{"a":1}})", "invalid type: map, expected a string at line 1 column 8"},
      {R"({"name":[]})", "invalid type: sequence, expected a string at line 1 column 8"},
      {R"({"name":"a","count":"x"})", "invalid type: string \"x\", expected u64 at line 1 column 23"},
      {R"({"name":"a","count":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 23"},
      {R"({"name":"a","count":1e2})", "invalid type: floating point `100.0`, expected u64 at line 1 column 23"},
      {R"({"name":"a","count":-0})", "invalid type: floating point `-0.0`, expected u64 at line 1 column 22"},
      {R"({"name":"a","count":18446744073709551616})",
       "invalid type: floating point `18446744073709551616.0`, expected u64 at line 1 column 40"},
      {R"({"name":"a","count":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 22"},
      {R"({"name":"a","on":"yes"})", "invalid type: string \"yes\", expected a boolean at line 1 column 22"},
      {R"({"name":"a","item":5})", "invalid type: integer `5`, expected struct Item at line 1 column 20"},
      {"{\n  \"name\": \"a\",\n  \"item\": {\"id\": \"i\"}\n}", "missing field `size` at line 3 column 21"},
      {R"({})", "missing field `name` at line 1 column 2"},
      {R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 18"},
      {R"({"na\u006de":"a", "name":"b"})", "duplicate field `name` at line 1 column 24"},
      {R"(["a", null, null, null])", "invalid length 4, expected struct Probe with 5 elements at line 1 column 23"},
      {R"(["a", null, null, null, null, 1])",
       "invalid length 6, expected struct Probe with 5 elements at line 1 column 32"},
      {R"(5)", "invalid type: integer `5`, expected struct Probe at line 1 column 1"},
      {R"( "x\n" )", "invalid type: string \"x\\n\", expected struct Probe at line 1 column 6"},
      {R"(null)", "invalid type: null, expected struct Probe at line 1 column 4"},
      // Faults of syntax are found before faults of shape.
      {R"({"name":"a"} x)", "trailing characters at line 1 column 14"},
      {R"({"name":"a", "extra": [1,]})", "trailing comma at line 1 column 26"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto probe = read_record(c.json, probe_type());
    // error() may only be called on a result without a value, so this has to end the test first.
    ASSERT_FALSE(probe.has_value());
    EXPECT_EQ(probe.error().text(), c.error);
  }
}

TEST(ReadRecord, ErrorsInArraysOfRecords) {
  struct Case {
    std::string_view json;
    std::string_view error;
  };
  // Positions refer to the innermost record at fault: in the [["a"]] case the inner bracket closes
  // at byte 16, and the end of the outer one is not reached.
  const Case cases[] = {
      {R"({"items": {}})", "invalid type: map, expected a sequence at line 1 column 10"},
      {R"({"items": [1]})", "invalid type: integer `1`, expected struct Item at line 1 column 12"},
      {R"({"items": [{"id": "a", "size": 1}, {"id": "b"}]})", "missing field `size` at line 1 column 46"},
      {R"({"items": [["a"]]})", "invalid length 1, expected struct Item with 2 elements at line 1 column 16"},
      {R"({"items": null})", "invalid type: null, expected a sequence at line 1 column 14"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto list = read_record(c.json, list_type());
    ASSERT_FALSE(list.has_value());
    EXPECT_EQ(list.error().text(), c.error);
  }
}

TEST(ReadRecord, ArraysOfStrings) {
  struct Case {
    std::string_view json;
    std::optional<std::vector<std::string>> tags;
  };
  // In the last case the outer array is the Tagged record in array form and the inner one its only
  // member. Repeated and empty strings are kept.
  const Case cases[] = {
      {R"({})", std::nullopt},
      {R"({"tags": null})", std::nullopt},
      {R"({"tags": []})", std::vector<std::string>{}},
      {R"({"tags": ["a", "b\u00e9", "a", ""]})", std::vector<std::string>{"a", "b\xC3\xA9", "a", ""}},
      {R"([["x"]])", std::vector<std::string>{"x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto tagged = read_record(c.json, tagged_type());
    ASSERT_TRUE(tagged.has_value()) << tagged.error().text();
    EXPECT_EQ(tagged->tags, c.tags);
  }
}

TEST(ReadRecord, ErrorsInArraysOfStrings) {
  struct Case {
    std::string_view json;
    std::string_view error;
  };
  // Optional applies to the member, not to its elements, so a null inside the array is refused. In
  // the last case the walk stops at the 5, but read_into then runs locate_syntax_error over the
  // text, and the later trailing comma wins.
  const Case cases[] = {
      {R"({"tags": "a"})", "tags must be an array of strings at line 1 column 12"},
      {R"({"tags": 5})", "tags must be an array of strings at line 1 column 10"},
      {R"({"tags": {"a": 1}})", "tags must be an array of strings at line 1 column 9"},
      {R"({"tags": true})", "tags must be an array of strings at line 1 column 13"},
      {R"({"tags": ["a", 1]})", "tags must be an array of strings at line 1 column 16"},
      {R"({"tags": ["a", null]})", "tags must be an array of strings at line 1 column 19"},
      {R"({"tags": [["a"]]})", "tags must be an array of strings at line 1 column 10"},
      {R"({"tags": [], "tags": []})", "duplicate field `tags` at line 1 column 19"},
      // Faults of syntax come first, wherever they are.
      {R"({"tags": 5, "x": [1,]})", "trailing comma at line 1 column 21"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto tagged = read_record(c.json, tagged_type());
    ASSERT_FALSE(tagged.has_value());
    EXPECT_EQ(tagged.error().text(), c.error);
  }
}

// The read is also the syntax check: a document it takes must be well formed, and a malformed
// one gets the byte-by-byte look's error, wherever the fault is, in a member the record reads or
// in one it skips.
TEST(ReadRecord, RefusesEveryMalformedDocumentAsTheSyntaxCheckWould) {
  // With the object around them these make 130 levels of nesting, too deep; the 127 brackets of
  // TakesWellFormedValuesItSkips make 128 and pass.
  const std::string deep_open(129, '[');
  const std::string deep_close(129, ']');
  const std::string malformed[] = {
      "",
      "   ",
      R"({"name":"a")",
      R"({"name":"a",})",
      R"({"name":"a"}})",
      R"({"name":"a"} {"name":"b"})",
      R"({"name":"a"} x)",
      R"({,"name":"a"})",
      R"({"name" "a"})",
      R"({"name":"a" "note":"b"})",
      R"({name:"a"})",
      R"({"name":"a\x"})",
      "{\"name\":\"a\tb\"}",
      "{\"name\":\"\xff\"}",
      R"({"name":"\ud800"})",
      R"({"name":"a","note":nul})",
      R"({"name":"a","note":nulls})",
      R"({"name":"a","on":tru})",
      R"({"name":"a","on":trueish})",
      R"({"name":"a","count":01})",
      R"({"name":"a","count":1x})",
      R"({"name":"a","count":1.})",
      R"({"name":"a","count":-})",
      R"({"name":"a","count":+1})",
      R"({"name":"a","count":1e})",
      R"({"name":"a","count":.5})",
      R"({"name":"a","item":{"id":"i","size":1,}})",
      R"({"name":"a","x":[1 2]})",
      R"({"name":"a","x":{"k" 1}})",
      R"({"name":"a","x":{"k":}})",
      R"({"name":"a","x":{1:2}})",
      R"({"name":"a","x":[tru]})",
      R"({"name":"a","x":[nan]})",
      R"({"name":"a","x":[-01]})",
      R"({"name":"a","x":[1e999]})",
      R"({"name":"a","x":["\q"]})",
      R"({"name":"a","x":{"\q":1}})",
      R"({"name":"a","x":[[]]]})",
      R"({"name":"a","x":'b'})",
      R"(["a", null, null, null, null, tru])",
      R"(["a", null, null, null, null, [1,]])",
      R"({"name":"a","x":)" + deep_open + deep_close + "}",
      R"({"name":"a","item":)" + deep_open + deep_close + "}",
  };
  for (const std::string& json : malformed) {
    SCOPED_TRACE(json);
    const auto located = locate_syntax_error(json);
    // Proves the sample is malformed, and keeps the dereference below from an empty optional.
    ASSERT_TRUE(located.has_value());
    auto probe = read_record(json, probe_type());
    ASSERT_FALSE(probe.has_value());
    EXPECT_EQ(probe.error(), *located);
  }
}

// Every sample of the conformance suite: a malformed one gets the byte-by-byte look's report, and
// a well-formed one is never taken for malformed (a record of one optional member refuses only
// what is not an object of the right shape).
TEST(ReadRecord, AgreesWithTheSyntaxCheckOnTheConformanceSuite) {
  const auto paths = testing::list_test_data("jsontestsuite/test_parsing");
  ASSERT_TRUE(paths.has_value()) << paths.error();
  for (const auto& path : *paths) {
    const std::string name = path.filename().string();
    const auto read = testing::read_file_bytes(path);
    ASSERT_TRUE(read.has_value()) << read.error();
    SCOPED_TRACE(name);
    const auto located = locate_syntax_error(*read);
    auto tagged = read_record(*read, tagged_type());
    if (located) {
      ASSERT_FALSE(tagged.has_value());
      EXPECT_EQ(tagged.error(), *located);
    } else if (!tagged) {
      const std::string& reason = tagged.error().reason;
      // A sample such as [] gives invalid length 0 where one element is wanted, and a top-level
      // scalar gives an invalid type. tags is optional, so no missing field can occur.
      EXPECT_TRUE(reason.starts_with("invalid type: ") || reason.starts_with("invalid length ") ||
                  reason == "tags must be an array of strings")
          << tagged.error().text();
    }
  }
}

TEST(ReadRecord, TakesWellFormedValuesItSkips) {
  const std::string deep = std::string(127, '[') + std::string(127, ']');
  const std::string documents[] = {
      R"({"name":"a","x":[18446744073709551616, -0, 1E+2, 0.5e-3, -12.25, 1e-999]})",
      R"({"name":"a","x":{"k":{"\u00e9\n":[true,false,null,{},[]]}}, "y":"\ud83d\ude00\/"})",
      R"(  {"name":"a"}  )",
      R"({"name":"a","x":)" + deep + "}",
  };
  for (const std::string& json : documents) {
    SCOPED_TRACE(json);
    auto probe = read_record(json, probe_type());
    ASSERT_TRUE(probe.has_value()) << probe.error().text();
    EXPECT_EQ(probe->name, "a");
  }
}

// A document followed by spare bytes in its buffer is read where it lies, and nothing of those
// bytes is taken for part of it, whatever they hold.
TEST(ReadRecord, ReadsInPlaceWhenTheBufferHasRoomPastTheText) {
  const std::string document = R"({"name":"n","item":["i",2],"note":"x"})";
  for (const char spare : {' ', '}', ']', '"', ',', 'x', '\0'}) {
    SCOPED_TRACE(std::string(1, spare));
    // 64 bytes is the padding read_into asks for; with fewer it would copy the text, and the spare
    // bytes would never be in reach of the parser.
    const std::string buffer = document + std::string(64, spare);
    auto probe = read_record(std::string_view(buffer.data(), document.size()), buffer.size(), probe_type());
    ASSERT_TRUE(probe.has_value()) << probe.error().text();
    EXPECT_EQ(probe->name, "n");
    EXPECT_EQ(probe->item, (Item{"i", 2}));
    EXPECT_EQ(probe->note, "x");

    // Lacks the closing brace. When spare is }, the byte just past the text would complete the
    // object, so success here would mean the reader ran over the end.
    const std::string cut = R"({"name":"n","item":["i",2])";
    const std::string cut_buffer = cut + std::string(64, spare);
    auto cut_probe = read_record(std::string_view(cut_buffer.data(), cut.size()), cut_buffer.size(), probe_type());
    ASSERT_FALSE(cut_probe.has_value());
    EXPECT_EQ(cut_probe.error().text(), "EOF while parsing an object at line 1 column 26");
  }
}

}  // namespace
}  // namespace quillet::json
