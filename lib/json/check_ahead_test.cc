#include "json/check_ahead.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

namespace quillet::json {
namespace {

// A text of over a megabyte whose strings run past the reader's window, with escapes, characters
// of two to four bytes and objects out of order all over it.
std::string large_document() {
  std::string json = "[";
  const std::string long_text = std::string(70000, 'x') + "\\n\\u00e9\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80\\\"";
  for (int i = 0; json.size() < (size_t{13} << 17); ++i) {
    if (i > 0) json += ",\n ";
    json += R"({"z":)" + std::to_string(i) + R"(,"a":")" + (i % 7 == 0 ? long_text : "\xc3\xa9t\xc3\xa9") +
            R"(","m":[1.5,-0,true,null,{"y":{},"b":"\u00e9"}]})";
  }
  return json + "]";
}

std::string print(std::string json, const CheckedText* checked) {
  std::string printed;
  const Sink append = [&](std::string_view bytes) -> Status {
    printed += bytes;
    return {};
  };
  EXPECT_TRUE(print_pretty_sorted(std::move(json), append, {.checked = checked}));
  return printed;
}

// The text is received into its buffer in pieces, as an answer is, with the check following.
struct Receiving {
  std::string buffer;
  CheckAhead ahead;

  explicit Receiving(size_t size) {
    buffer.resize(size);
    ahead.begin(buffer.data(), size);
  }
  void receive(const std::string& text, size_t until, std::mt19937& random) {
    size_t at = 0;
    while (at < until) {
      const size_t piece = std::min(until - at, std::uniform_int_distribution<size_t>(1, 9000)(random));
      std::copy_n(text.data() + at, piece, buffer.data() + at);
      at += piece;
      ahead.arrived(at);
    }
  }
};

TEST(CheckAhead, ChecksAsTheTextArrivesAndThePrinterTrustsIt) {
  const std::string json = large_document();
  const std::string expected = print(json, nullptr);
  std::mt19937 random(5);
  for (int round = 0; round < 3; ++round) {
    Receiving receiving(json.size());
    receiving.receive(json, json.size(), random);
    receiving.ahead.end();
    const CheckedText* checked = receiving.ahead.checked();
    ASSERT_NE(checked, nullptr);
    EXPECT_EQ(checked->data, receiving.buffer.data());
    EXPECT_EQ(print(std::move(receiving.buffer), checked), expected);
  }
}

// What did not arrive whole, or is not a text the printer takes, leaves nothing checked; the
// printer then checks for itself.
TEST(CheckAhead, LeavesNothingCheckedForWhatItCannotTrust) {
  const std::string json = large_document();
  std::mt19937 random(9);

  Receiving cut(json.size());
  cut.receive(json, json.size() / 2, random);
  cut.ahead.end();
  EXPECT_EQ(cut.ahead.checked(), nullptr);

  std::string broken = json;
  broken[broken.size() - 3] = ',';
  Receiving faulty(broken.size());
  faulty.receive(broken, broken.size(), random);
  faulty.ahead.end();
  EXPECT_EQ(faulty.ahead.checked(), nullptr);

  // Invalid UTF-8 inside the text.
  std::string bad_utf8 = json;
  bad_utf8.replace(bad_utf8.size() / 2, 3, "\xe6\x97\xff");
  Receiving invalid(bad_utf8.size());
  invalid.receive(bad_utf8, bad_utf8.size(), random);
  invalid.ahead.end();
  EXPECT_EQ(invalid.ahead.checked(), nullptr);

  // A checked text is trusted only for the buffer it was checked in.
  Receiving elsewhere(json.size());
  elsewhere.receive(json, json.size(), random);
  elsewhere.ahead.end();
  ASSERT_NE(elsewhere.ahead.checked(), nullptr);
  EXPECT_EQ(print(json + " ", elsewhere.ahead.checked()), print(json, nullptr));
}

}  // namespace
}  // namespace quillet::json
