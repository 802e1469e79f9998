#pragma once

#include <string>
#include <string_view>

namespace quillet {

// Text received from elsewhere, made safe to show: when standard output is a terminal, control
// characters are written as \u{hex} so that an answer cannot move the cursor, retitle the window
// or recolour the screen. Anywhere else the text stays byte for byte as it came.
std::string shown(std::string_view text);

// The same, with the terminal decision given.
std::string shown(std::string_view text, bool to_terminal);

}  // namespace quillet
