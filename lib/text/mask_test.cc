/*
 * Tests the masked form of keys around the eight-character limit and with multi-byte characters.
 */
#include "text/mask.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace quillet {
namespace {

TEST(MaskApiKey, CountsCharactersNotBytes) {
  // The last key has 12 characters in 36 bytes; cutting at four bytes would keep only two of them.
  const std::pair<std::string, std::string> cases[] = {
      {"", "********"},
      {"12345678", "********"},
      {"123456789", "1234...6789"},
      {"qk_live_abcdefghijkl", "qk_l...ijkl"},
      {"\u00e9\u00e9\u00e9\u00e9\u65e5\u65e5\u65e5\u65e5\U0001f600\U0001f600\U0001f600\U0001f600",
       "\u00e9\u00e9\u00e9\u00e9...\U0001f600\U0001f600\U0001f600\U0001f600"},
  };
  for (const auto& [key, preview] : cases) EXPECT_EQ(mask_api_key(key), preview) << key;
}

}  // namespace
}  // namespace quillet
