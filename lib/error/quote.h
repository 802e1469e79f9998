#pragma once

#include <string>
#include <string_view>

namespace quillet {

// Writes `text` as a double-quoted literal: quote, backslash, \n, \r, \t and NUL escaped,
// every other character that is not printable and every combining mark as \u{hex}.
// Bytes that are not valid UTF-8 count as U+FFFD.
std::string quote_literal(std::string_view text);

}  // namespace quillet
