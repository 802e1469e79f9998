/*
 * Wraps text in a terminal escape sequence.
 */
#include "output/style.h"

#include "output/stream.h"

namespace quillet {

std::string styled(std::string_view text, std::string_view code) {
  if (!colour_allowed(1)) return std::string(text);
  std::string out;
  // The 7 is two bytes before the code, the "m", and four for the reset.
  out.reserve(text.size() + code.size() + 7);
  out.append("\x1b[").append(code).append("m").append(text).append("\x1b[0m");
  return out;
}

}  // namespace quillet
