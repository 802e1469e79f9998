/*
 * Checks encoding_for_label against the full label list of the Standard and against texts that
 * must not match. standard_labels flattens the JSON file into pairs of label and name, and the
 * first test looks up each label in four spellings. A file that cannot be read or parsed comes
 * back as an error text, which ends the test.
 */
#include "encoding/label.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "test_data.h"

namespace quillet::encoding {
namespace {

// (label, encoding name) for every label of the Standard's own list.
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> standard_labels() {
  const char* const relative = "whatwg-encoding/encodings.json";
  const auto text = testing::read_test_data(relative);
  if (!text) return std::unexpected(text.error());
  // The DOM elements refer to memory of the parser, so it must outlive the loops; the strings are
  // copied into `labels` before it goes.
  simdjson::dom::parser parser;
  simdjson::dom::array groups;
  // One check covers both malformed JSON and a top-level value that is not an array. Further down,
  // a missing field or wrong type throws instead.
  if (auto error = parser.parse(simdjson::padded_string(*text)).get_array().get(groups)) {
    return std::unexpected(testing::test_data_path(relative).string() + ": " + simdjson::error_message(error));
  }
  std::vector<std::pair<std::string, std::string>> labels;
  for (simdjson::dom::element group : groups) {
    for (simdjson::dom::element encoding : group["encodings"].get_array()) {
      const std::string name{std::string_view(encoding["name"].get_string())};
      for (simdjson::dom::element label : encoding["labels"].get_array()) {
        labels.emplace_back(std::string_view(label.get_string()), name);
      }
    }
  }
  return labels;
}

std::string ascii_upper(std::string text) {
  for (char& c : text) {
    // Changes only a to z and leaves digits and punctuation alone, whatever the locale.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

TEST(EncodingForLabel, EveryStandardLabelInAnyCaseAndPadding) {
  const auto loaded = standard_labels();
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  const auto& labels = *loaded;
  // Guards against a shortened list, with which the loop would pass after few checks.
  ASSERT_GT(labels.size(), 200u);
  for (const auto& [label, name] : labels) {
    // Between them, the two ends cover all five ASCII whitespace characters: space, tab, line
    // feed, form feed and carriage return.
    const std::string padded = std::string(" \t").append(label).append("\n\f\r ");
    const std::string upper_padded = std::string("\n").append(ascii_upper(label));
    for (const std::string& variant : {label, ascii_upper(label), padded, upper_padded}) {
      EXPECT_EQ(encoding_for_label(variant), name) << "label \"" << variant << "\"";
    }
  }
}

TEST(EncodingForLabel, OtherTextsAreNotLabels) {
  // Vertical tab and the no-break space (C2 A0) are not ASCII whitespace, so they are not trimmed.
  // The explicit length 6 keeps the zero byte after "utf-8"; without it the view would end early
  // and be a valid label.
  const std::string_view texts[] = {
      "", " ", "utf-7", "utf 8", "utf-8;", "\vutf-8", "\xC2\xA0utf-8", "utf-8\xC2\xA0", "latin-1",
      "iso-8859-1-and-a-long-suffix", std::string_view("utf-8\0", 6), "unicode-1-1-utf-8x",
  };
  for (std::string_view text : texts) {
    EXPECT_EQ(encoding_for_label(text), std::nullopt) << "text \"" << text << "\"";
  }
}

}  // namespace
}  // namespace quillet::encoding
