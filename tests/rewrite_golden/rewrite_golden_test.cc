// Every recorded input rewritten again gives the output recorded for it, byte for byte.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "golden_inputs.h"
#include "test_data.h"

namespace quillet::golden {
namespace {

// "<digest>  <key>" lines by key.
std::map<std::string, std::string> read_recorded(const std::string& text) {
  std::map<std::string, std::string> recorded;
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    // On a last line without a line feed, end is npos: substr takes all that is left and the next
    // step empties rest, which ends the loop.
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    const size_t gap = line.find("  ");
    if (line.empty() || gap == std::string_view::npos) {
      ADD_FAILURE() << "not a digest line: " << line;
      continue;
    }
    // emplace keeps the first digest when a key comes twice; the second is reported, not stored.
    const bool fresh = recorded.emplace(line.substr(gap + 2), line.substr(0, gap)).second;
    EXPECT_TRUE(fresh) << "recorded twice: " << line.substr(gap + 2);
  }
  return recorded;
}

// The size comparison finds a recorded input that is gone, the lookup one that was not recorded. A
// renamed key leaves the sizes equal and is caught by the lookup.
TEST(RewriteGolden, EveryInputGivesItsRecordedOutput) {
  const auto text = testing::read_test_data(kGoldenFile);
  ASSERT_TRUE(text) << text.error();
  const auto recorded = read_recorded(*text);
  const auto inputs = golden_inputs();
  ASSERT_TRUE(inputs) << inputs.error();
  // The corpus and the generators give what was recorded: no input gone, none new.
  EXPECT_EQ(inputs->size(), recorded.size());
  size_t changed = 0;
  for (const auto& input : *inputs) {
    const auto found = recorded.find(input.key);
    if (found == recorded.end()) {
      ADD_FAILURE() << "no digest recorded for " << input.key;
      continue;
    }
    const std::string digest = output_digest(input);
    // Each difference is counted but only the first 20 are printed: with 25 changed inputs, 20 are
    // listed and the final check reports 25.
    if (digest != found->second && ++changed <= 20) {
      ADD_FAILURE() << input.key << ": the output changed (digest " << digest << ", recorded " << found->second
                    << ")\nSQL: " << input.sql.substr(0, 300);
    }
  }
  EXPECT_EQ(changed, 0u) << "inputs whose output changed (the first 20 are listed above)";
}

}  // namespace
}  // namespace quillet::golden
