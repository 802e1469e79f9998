/*
 * Checks each input both ways: escaped for a terminal, unchanged elsewhere.
 */
#include "output/terminal_text.h"

#include <gtest/gtest.h>

namespace quillet {
namespace {

TEST(Shown, ControlCharactersVisibleOnATerminalOnly) {
  // The C2 9B literal is split because a hex escape would otherwise take in the digits 31.
  const std::pair<std::string, std::string> cases[] = {
      {"prod", "prod"},
      {"\x1b]0;owned\x07name", "\\u{1b}]0;owned\\u{7}name"},
      {"a\nb\tc\rd\x7f", "a\\u{a}b\\u{9}c\\u{d}d\\u{7f}"},
      {"\xc2\x9b" "31m", "\\u{9b}31m"},
      {"caf\xc3\xa9 \xe6\x97\xa5", "caf\xc3\xa9 \xe6\x97\xa5"},
  };
  for (const auto& [text, on_terminal] : cases) {
    EXPECT_EQ(shown(text, true), on_terminal);
    EXPECT_EQ(shown(text, false), text);
  }
}

}  // namespace
}  // namespace quillet
