/*
 * Tests the printer that works straight from text against three references: results written by
 * hand, what print_pretty_sorted gives for random documents with this route switched off, and the
 * shared formatter of doubles for decimals. print_text gathers what the sink receives and whether
 * the text was taken. Reading during arrival is tested apart: Dripping fills a buffer piece by
 * piece whenever check_text waits, and the plan must match that of the whole text. Random input
 * comes from fixed seeds, so a failure can be repeated.
 */
#include "json/pretty_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <random>

#include "json/locate.h"
#include "json/pretty_layout.h"

namespace quillet::json {
namespace {

struct Printed {
  bool taken = false;
  std::string text;
};

// Takes `json` by value because print_from_text releases the string once it has printed it. An
// error leaves `taken` false and also fails the test, since this sink never fails.
Printed print_text(std::string json, size_t chunk_size) {
  Printed printed;
  const Sink append = [&](std::string_view bytes) -> Status {
    printed.text += bytes;
    return {};
  };
  auto taken = print_from_text(json, append, {.chunk_size = chunk_size});
  EXPECT_TRUE(taken.has_value());
  printed.taken = taken.value_or(false);
  return printed;
}

// What answers are made of is printed here; the rest is left, untouched, to the other ways.
TEST(PrintFromText, TakesTheCommonShapesAndLeavesTheRest) {
  // nested(2) gives "[[]]": the innermost array is empty, so the depth is exactly the number of
  // opening brackets and the two cases at max_depth sit on either side of the limit.
  auto nested = [](int depth) {
    return std::string(static_cast<size_t>(depth), '[') + std::string(static_cast<size_t>(depth), ']');
  };
  const std::pair<std::string, bool> cases[] = {
      {R"({"b":[1,-2,3.5,1e2,true,false,null,"x\n\u00e9\ud83d\ude00"],"a":{}})", true},
      {" [ 123456789012345678901234567890 , -0 , \"\\/\" ] \n", true},
      {nested(max_depth), true},
      {nested(max_depth + 1), false},
      // Not objects or arrays.
      {R"("text")", false},
      {"42", false},
      // Rarities.
      {R"({"\u0061":1})", false},
      {R"(["\ud800"])", false},
      {R"(["\udc00\ud800"])", false},
      {"[1e400]", false},
      {"[1e-400]", false},
      {"[\"\xff\"]", false},
      // Faults.
      {"[1,]", false},
      {"[01]", false},
      {"[1.]", false},
      {"[-]", false},
      {"[1e+]", false},
      {R"({"a" 1})", false},
      {R"({"a":1,})", false},
      {"[\"a\tb\"]", false},
      {R"(["\x"])", false},
      {R"(["\u12"])", false},
      {"[tru]", false},
      {"[nul", false},
      {"[] []", false},
      {"{\"a\":1", false},
      {"[\"abc", false},
  };
  for (const auto& [json, taken] : cases) {
    // The smallest chunk gives output every chance to reach the sink early, so a fault found late,
    // such as a missing last bracket, would show up as text already written.
    const Printed printed = print_text(json, 1);
    EXPECT_EQ(printed.taken, taken) << json;
    if (!taken) {
      EXPECT_EQ(printed.text, "") << json;
    }
  }
}

// Random documents of every kind of value the printer reads, printed here and through the tree.
class Generator {
 public:
  explicit Generator(unsigned seed) : random_(seed) {}

  std::string document() {
    std::string out;
    container(out, 0);
    return out;
  }

 private:
  // Gives 0 to n - 1. `n` must not be 0: n - 1 would wrap to the largest size_t.
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random_); }

  void space(std::string& out) {
    // The repeated empty strings leave out white space three times in seven.
    static const char* const spaces[] = {"", "", "", " ", "\n  ", "\t", "\r\n"};
    out += spaces[pick(std::size(spaces))];
  }

  void container(std::string& out, int depth) {
    const bool object = pick(2) == 0;
    out += object ? '{' : '[';
    space(out);
    const size_t count = pick(6);
    for (size_t i = 0; i < count; ++i) {
      if (i > 0) {
        out += ',';
        space(out);
      }
      // Keys beyond ASCII test that bytes compare as unsigned: "é" starts with 0xC3 and so comes
      // after "Z", 0x5A.
      if (object) {
        // Few keys, so that duplicates and disorder are common.
        static const char* const keys[] = {"a", "b", "id", "Z", "é", "name", "", "a b", "日本"};
        out += '"';
        out += keys[pick(std::size(keys))];
        out += '"';
        space(out);
        out += ':';
        space(out);
      }
      value(out, depth + 1);
      space(out);
    }
    out += object ? '}' : ']';
  }

  void value(std::string& out, int depth) {
    // The depth limit ends the recursion: containers open at depths 0 to 5, so at most six nest. A
    // container has 2.5 values on average and a quarter of them nest, about 0.6 each, which keeps
    // documents small.
    if (depth < 6 && pick(4) == 0) return container(out, depth);
    static const char* const scalars[] = {
        "0", "-0", "7", "-7", "1099511627776", "999999999999999999", "-999999999999999999", "9999999999999999999",
        "-9999999999999999999", "18446744073709551615", "18446744073709551616", "-9223372036854775808",
        "123456789012345678901234567890", "0.5", "-0.0", "2.50", "1e2", "1E-7", "0.000001", "123.456e+3",
        "1.7976931348623157e308", "5e-324", "0.123456", "true", "false", "null", R"("")", R"("dest-42")",
        R"("a\"b\\c\/d")", R"("\b\f\n\r\t")", R"("\u0000\u001f\u0020\u007f")", R"("\u00e9\u65e5\ud83d\ude00")",
        R"("\u0022\u005c")", "\"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80\"", R"("SELECT 'x' -- \"y\"\n")"};
    out += scalars[pick(std::size(scalars))];
  }

  std::mt19937 random_;
};

TEST(PrintFromText, PrintsAsTheTreeDoes) {
  for (unsigned seed = 1; seed <= 400; ++seed) {
    const std::string json = Generator(seed).document();
    std::string expected;
    const Sink append = [&](std::string_view bytes) -> Status {
      expected += bytes;
      return {};
    };
    // With from_text left on, the printer could be compared with itself. The memory limit is a
    // multiple of the input's size, so 1e9 keeps the tree from being refused for its size.
    ASSERT_TRUE(print_pretty_sorted(json, append, {.memory_limit = 1e9, .from_text = false})) << json;
    // Small chunks put piece boundaries inside the document, and the printed text must not depend
    // on where they fall.
    for (const size_t chunk_size : {size_t{1}, size_t{16}, size_t{1} << 20}) {
      const Printed printed = print_text(json, chunk_size);
      ASSERT_TRUE(printed.taken) << json;
      EXPECT_EQ(printed.text, expected) << "seed " << seed << " chunk " << chunk_size;
    }
  }
}

// Decimals are printed as their doubles are: mostly as written, otherwise converted. Every length
// of whole part and fraction, leading and trailing zeros, and exponents of two and three digits.
TEST(PrintFromText, DecimalsPrintAsTheirDoubles) {
  std::mt19937 random(11);
  auto digits = [&](size_t count, bool nonzero_first) {
    std::string text;
    for (size_t i = 0; i < count; ++i) {
      // JSON allows no leading zero in a whole part of several digits, so its first digit is drawn
      // from 1 to 9.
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
    // Whole parts have 1 to 18 digits, or up to 120 a quarter of the time; even those stay far
    // below the largest double, near 1.8e308.
    token += pick(2) == 0 ? "0" : digits(1 + pick(pick(4) == 0 ? 120 : 18), true);
    token += '.';
    // Up to 109 zeros follow the point. With at most 17 digits after them, the smallest nonzero
    // value is about 1e-126, still a normal double, so the conversion below cannot go out of
    // range.
    token.append(pick(3) == 0 ? pick(110) : pick(3), '0');
    token += digits(1 + pick(17), false);
    if (pick(5) == 0) token += "0";
    double value = 0;
    ASSERT_EQ(std::from_chars(token.data(), token.data() + token.size(), value).ec, std::errc()) << token;
    char printed[layout::kMaxDouble];
    json += i ? "," : "";
    json += token;
    expected += i ? ",\n  " : "\n  ";
    // floating fills `printed` and returns its end, so the buffer is written before append reads
    // the range.
    expected.append(printed, layout::floating(printed, value));
  }
  json += "]";
  expected += "\n]";
  const Printed printed = print_text(json, 1 << 20);
  ASSERT_TRUE(printed.taken);
  EXPECT_EQ(printed.text, expected);
}

// Lets a text in a few bytes at a time, each time the reader waits for more: every token may be
// cut where the reader is.
class Dripping final : public Arrival {
 public:
  // Keeps references: both strings must outlive this object, and `buffer` must already have its
  // full size, since the reader's view points into it.
  Dripping(const std::string& text, std::string& buffer, unsigned seed, size_t stop_at)
      : text_(text), buffer_(buffer), random_(seed), stop_at_(stop_at) {}
  size_t wait_beyond(size_t have) override {
    EXPECT_GE(arrived_, have);
    // Bytes the reader has not seen are reported before more are let in. An answer equal to `have`
    // means that nothing more will come.
    if (arrived_ > have || arrived_ == stop_at_) return arrived_;
    // With 500 bytes left and 1200 drawn, the piece is 500, so arrival ends exactly at stop_at_.
    const size_t piece = std::min(stop_at_ - arrived_, std::uniform_int_distribution<size_t>(1, 3000)(random_));
    std::copy_n(text_.data() + arrived_, piece, buffer_.data() + arrived_);
    arrived_ += piece;
    return arrived_;
  }

 private:
  const std::string& text_;
  std::string& buffer_;
  std::mt19937 random_;
  size_t stop_at_;
  size_t arrived_ = 0;
};

// Strings longer than the reader's window, with escapes and characters of two to four bytes: the
// text is read as it arrives exactly as it is read whole.
TEST(CheckText, ReadsATextAsItArrives) {
  std::string json = "[";
  const std::string long_text = std::string(70000, 'x') + "\\n\\u00e9\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80\\\"\\\\";
  for (int i = 0; i < 40; ++i) {
    json += i ? "," : "";
    // "z" before "a" puts each of the 40 outer objects in the plan, while {"b":0} is in order and
    // stays out.
    json += R"({"z":)" + std::to_string(i) + R"(,"a":")" + (i % 3 == 0 ? long_text : "\xc3\xa9") + R"(","m":[1.5,{"b":0}]})";
  }
  json += "]\n";
  const auto whole = check_text(json);
  ASSERT_TRUE(whole);
  for (unsigned seed = 1; seed <= 20; ++seed) {
    // Bytes that have not arrived are zeros here, so reading past what was reported would not find
    // the real text.
    std::string buffer(json.size(), '\0');
    Dripping dripping(json, buffer, seed, json.size());
    auto arrived = check_text(buffer, &dripping);
    ASSERT_TRUE(arrived) << seed;
    EXPECT_EQ(arrived->keys, whole->keys);
    ASSERT_EQ(arrived->objects.size(), whole->objects.size());
    for (size_t i = 0; i < whole->objects.size(); ++i) EXPECT_EQ(arrived->objects[i].open, whole->objects[i].open);
  }
  // Cut short, even by white space only.
  for (const size_t stop : {json.size() - 1, json.size() / 2}) {
    std::string buffer(json.size(), '\0');
    Dripping dripping(json, buffer, 3, stop);
    // At size - 1 only the last newline is missing and the array is complete, yet the promised
    // size never arrives, so there must be no plan.
    EXPECT_FALSE(check_text(buffer, &dripping)) << stop;
  }
  std::string invalid = json;
  // Replaces the last byte of a three-byte character, leaving its sequence unfinished; the seeds
  // vary where pieces are cut around it.
  invalid[invalid.find("\xe6\x97\xa5") + 2] = 'x';
  for (unsigned seed = 1; seed <= 5; ++seed) {
    std::string buffer(invalid.size(), '\0');
    Dripping dripping(invalid, buffer, seed, invalid.size());
    EXPECT_FALSE(check_text(buffer, &dripping)) << seed;
  }
}

// Output goes out in pieces as it prints; an object out of order is held back until it closes,
// however large it grows.
TEST(PrintFromText, HoldsBackOnlyObjectsOutOfOrder) {
  std::string items;
  std::string expected_items;
  for (int i = 0; i < 2000; ++i) {
    items += std::string(i ? "," : "") + R"({"z":[1,2],"a":"x"})";
    expected_items += std::string(i ? "," : "") + "\n    {\n      \"a\": \"x\",\n      \"z\": [\n        1,\n        2\n      ]\n    }";
  }
  // "b" comes before "a", so the outer object is itself out of order and its small last member
  // must be printed ahead of the 2000 items.
  const std::string json = R"({"b":[)" + items + R"(],"a":0})";
  const std::string expected = "{\n  \"a\": 0,\n  \"b\": [" + expected_items + "\n  ]\n}";
  std::vector<std::string> pieces;
  const Sink append = [&](std::string_view bytes) -> Status {
    pieces.emplace_back(bytes);
    return {};
  };
  std::string input = json;
  auto taken = print_from_text(input, append, {.chunk_size = 4096});
  ASSERT_TRUE(taken.has_value());
  ASSERT_TRUE(*taken);
  std::string printed;
  for (const auto& piece : pieces) printed += piece;
  EXPECT_EQ(printed, expected);

  input = R"({"a":0,"b":[)" + items + "]}";
  pieces.clear();
  ASSERT_TRUE(print_from_text(input, append, {.chunk_size = 4096}).value_or(false));
  // Now the outer object is in order. Each item prints as about 71 bytes, some 142,000 in all or
  // about 34 chunks of 4096, so more than 10 pieces shows that output left along the way.
  EXPECT_GT(pieces.size(), 10u);
}

}  // namespace
}  // namespace quillet::json
