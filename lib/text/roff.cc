/*
 * Escapes text character by character, then puts \& before a leading period or apostrophe, so .TH
 * becomes \&.TH.
 */
#include "text/roff.h"

namespace quillet {

std::string roff_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  if (out.starts_with('.') || out.starts_with('\'')) out.insert(0, "\\&");
  return out;
}

}  // namespace quillet
