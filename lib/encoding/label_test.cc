#include "encoding/label.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <string>
#include <utility>
#include <vector>

namespace quillet::encoding {
namespace {

// (label, encoding name) for every label of the Standard's own list.
std::vector<std::pair<std::string, std::string>> standard_labels() {
  simdjson::ondemand::parser parser;
  simdjson::padded_string json =
      simdjson::padded_string::load(QUILLET_TESTDATA_DIR "/whatwg-encoding/encodings.json");
  simdjson::ondemand::document document = parser.iterate(json);
  std::vector<std::pair<std::string, std::string>> labels;
  for (simdjson::ondemand::object group : document.get_array()) {
    for (simdjson::ondemand::object encoding : group["encodings"]) {
      const std::string name{std::string_view(encoding["name"])};
      for (std::string_view label : encoding["labels"]) labels.emplace_back(label, name);
    }
  }
  return labels;
}

std::string ascii_upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

TEST(EncodingForLabel, EveryStandardLabelInAnyCaseAndPadding) {
  const auto labels = standard_labels();
  ASSERT_GT(labels.size(), 200u);
  for (const auto& [label, name] : labels) {
    const std::string padded = std::string(" \t").append(label).append("\n\f\r ");
    const std::string upper_padded = std::string("\n").append(ascii_upper(label));
    for (const std::string& variant : {label, ascii_upper(label), padded, upper_padded}) {
      EXPECT_EQ(encoding_for_label(variant), name) << "label \"" << variant << "\"";
    }
  }
}

TEST(EncodingForLabel, OtherTextsAreNotLabels) {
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
