// Runs the web-platform-tests conformance data for URL parsing and host processing.

#include <gtest/gtest.h>
#include <simdjson.h>
#include <unicode/uchar.h>

#include <expected>
#include <optional>
#include <string>

#include "test_data.h"
#include "url/url.h"

namespace quillet::url {
namespace {

// JSON may escape a lone UTF-16 surrogate, which has no UTF-8 form; a URL string would carry
// U+FFFD in its place.
std::string replace_lone_surrogates(const std::string& json) {
  auto escape_at = [&](size_t i) -> int {
    if (i + 6 > json.size() || json[i] != '\\' || json[i + 1] != 'u') return -1;
    return std::stoi(json.substr(i + 2, 4), nullptr, 16);
  };
  std::string out;
  out.reserve(json.size());
  for (size_t i = 0; i < json.size(); ++i) {
    if (json[i] != '\\') {
      out += json[i];
      continue;
    }
    int unit = escape_at(i);
    bool high = unit >= 0xd800 && unit <= 0xdbff;
    int next = high ? escape_at(i + 6) : -1;
    if (high && next >= 0xdc00 && next <= 0xdfff) {
      out.append(json, i, 12);
      i += 11;
    } else if (unit >= 0xd800 && unit <= 0xdfff) {
      out += "\\ufffd";
      i += 5;
    } else {
      out.append(json, i, 2);
      ++i;
    }
  }
  return out;
}

// The array of cases in a data file; comment strings are left in and skipped by the callers.
std::expected<simdjson::dom::array, std::string> load_cases(simdjson::dom::parser& parser, const char* name) {
  const std::string relative = std::string("whatwg-url/") + name;
  auto text = testing::read_test_data(relative);
  if (!text) return std::unexpected(text.error());
  simdjson::dom::array cases;
  const auto error = parser.parse(simdjson::padded_string(replace_lone_surrogates(*text))).get_array().get(cases);
  if (error) return std::unexpected(testing::test_data_path(relative).string() + ": " + simdjson::error_message(error));
  return cases;
}

std::optional<std::string> optional_string(simdjson::dom::object object, const char* key) {
  std::string_view value;
  if (object[key].get_string().get(value) != simdjson::SUCCESS) return std::nullopt;
  return std::string(value);
}

std::string describe(const std::string& input, const std::optional<std::string>& base) {
  return "input \"" + input + "\" base " + (base ? "\"" + *base + "\"" : std::string("null"));
}

TEST(UrlConformance, UrlTestData) {
  simdjson::dom::parser parser;
  const auto loaded = load_cases(parser, "urltestdata.json");
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  int cases = 0;
  for (simdjson::dom::element item : *loaded) {
    simdjson::dom::object test;
    if (item.get_object().get(test) != simdjson::SUCCESS) continue;  // a comment
    ++cases;
    std::string input = *optional_string(test, "input");
    std::optional<std::string> base_text = optional_string(test, "base");
    SCOPED_TRACE(describe(input, base_text));

    bool failure = false;
    if (test["failure"].get_bool().get(failure) != simdjson::SUCCESS) failure = false;
    std::optional<Url> base;
    if (base_text) {
      auto parsed = parse(*base_text);
      if (!parsed) {
        EXPECT_TRUE(failure) << "base does not parse: " << parsed.error();
        continue;
      }
      base = std::move(*parsed);
    }
    auto url = parse(input, base ? &*base : nullptr);

    if (failure) {
      EXPECT_FALSE(url.has_value()) << "parsed as " << url->href();
      // A string that fails as a URL fails as a base as well.
      EXPECT_FALSE(parse(input).has_value());
      continue;
    }
    if (!url) {
      ADD_FAILURE() << "failed: " << url.error();
      continue;
    }
    EXPECT_EQ(url->href(), optional_string(test, "href"));
    EXPECT_EQ(url->protocol(), optional_string(test, "protocol"));
    EXPECT_EQ(url->username, optional_string(test, "username"));
    EXPECT_EQ(url->password, optional_string(test, "password"));
    EXPECT_EQ(url->host_with_port(), optional_string(test, "host"));
    EXPECT_EQ(url->hostname(), optional_string(test, "hostname"));
    EXPECT_EQ(url->port_text(), optional_string(test, "port"));
    EXPECT_EQ(url->pathname(), optional_string(test, "pathname"));
    EXPECT_EQ(url->search(), optional_string(test, "search"));
    EXPECT_EQ(url->hash(), optional_string(test, "hash"));
    if (auto origin = optional_string(test, "origin")) {
      EXPECT_EQ(url->origin(), *origin);
    }

    // The serialised form reads back as the same URL.
    auto again = parse(url->href());
    EXPECT_EQ(again.value_or(Url{}).href(), url->href());
  }
  EXPECT_GT(cases, 800);
}

// Whether the input has a code point that the system's ICU does not know yet: the IDNA data
// covers newer Unicode versions than some ICU releases.
bool has_unassigned_code_point(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    auto lead = static_cast<unsigned char>(text[i]);
    size_t length = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
    UChar32 c = length == 1 ? lead : lead & (0x7f >> length);
    for (size_t k = 1; k < length; ++k)
      c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
    i += length;
    if (u_charType(c) == U_UNASSIGNED) return true;
  }
  return false;
}

enum Coverage { kAllCases, kSkipNewerUnicode };

// Each case is a host name, checked through a whole URL as a browser would see it.
void run_host_cases(const char* file, Coverage coverage) {
  simdjson::dom::parser parser;
  const auto loaded = load_cases(parser, file);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  int cases = 0;
  for (simdjson::dom::element item : *loaded) {
    simdjson::dom::object test;
    if (item.get_object().get(test) != simdjson::SUCCESS) continue;
    ++cases;
    std::string input = *optional_string(test, "input");
    std::optional<std::string> output = optional_string(test, "output");
    // An empty host cannot be written into a URL. Where this ICU lacks the Unicode data a
    // success case needs, that case is left out; failure cases always run.
    if (input.empty()) continue;
    if (coverage == kSkipNewerUnicode && output && has_unassigned_code_point(input)) continue;
    SCOPED_TRACE("input \"" + input + "\"");

    auto url = parse("https://" + input + "/x");
    if (!output) {
      EXPECT_FALSE(url.has_value()) << "parsed as " << url->href();
      continue;
    }
    if (!url) {
      ADD_FAILURE() << "failed: " << url.error();
      continue;
    }
    EXPECT_EQ(url->host_with_port(), *output);
    EXPECT_EQ(url->hostname(), *output);
    EXPECT_EQ(url->pathname(), "/x");
    EXPECT_EQ(url->href(), "https://" + *output + "/x");
  }
  EXPECT_GT(cases, 50);
}

TEST(UrlConformance, ToAscii) { run_host_cases("toascii.json", kAllCases); }

TEST(UrlConformance, IdnaTestV2) { run_host_cases("IdnaTestV2.json", kSkipNewerUnicode); }

}  // namespace
}  // namespace quillet::url
