/*
 * Copies text byte by byte, swapping control characters for visible escapes when a terminal will
 * show it.
 */
#include "output/terminal_text.h"

#include <unistd.h>

#include <cstdio>

namespace quillet {

std::string shown(std::string_view text) { return shown(text, ::isatty(1) == 1); }

std::string shown(std::string_view text, bool to_terminal) {
  if (!to_terminal) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // 0x100 lies outside a byte's range, so it means "no control character" and even a NUL byte,
    // value 0, is told apart.
    unsigned control = 0x100;
    if (byte < 0x20 || byte == 0x7F) {
      control = byte;
    } else if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      control = static_cast<unsigned char>(text[i + 1]);  // a C1 control, U+0080 to U+009F
      ++i;
    }
    if (control == 0x100) {
      out += text[i];
      continue;
    }
    char escape[12];
    std::snprintf(escape, sizeof escape, "\\u{%x}", control);
    out += escape;
  }
  return out;
}

}  // namespace quillet
