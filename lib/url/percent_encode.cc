/*
 * Converts bytes to their "%XX" form and back. in_encode_set decides for one byte, percent_encode
 * appends to the caller's string by that decision, and percent_decode needs no set.
 */
#include "url/percent_encode.h"

namespace quillet::url {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Apart from kFragment, which holds '`' but not '#', each set extends the one tested before it, so
// the returns must stay in this order.
bool in_encode_set(unsigned char byte, EncodeSet set) {
  if (byte < 0x20 || byte > 0x7e) return true;
  if (set == EncodeSet::kC0Control) return false;
  if (set == EncodeSet::kFragment)
    return byte == ' ' || byte == '"' || byte == '<' || byte == '>' || byte == '`';
  bool query = byte == ' ' || byte == '"' || byte == '#' || byte == '<' || byte == '>';
  if (set == EncodeSet::kQuery) return query;
  if (set == EncodeSet::kSpecialQuery) return query || byte == '\'';
  bool path = query || byte == '?' || byte == '^' || byte == '`' || byte == '{' || byte == '}';
  if (set == EncodeSet::kPath) return path;
  bool userinfo = path || byte == '/' || byte == ':' || byte == ';' || byte == '=' || byte == '@' ||
                  (byte >= '[' && byte <= '^') || byte == '|';
  if (set == EncodeSet::kUserinfo) return userinfo;
  return userinfo || (byte >= '$' && byte <= '&') || byte == '+' || byte == ',';
}

void percent_encode(std::string_view bytes, EncodeSet set, std::string& out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : bytes) {
    // A signed char would make 0xC3 negative; the shift and mask need 12 and 3 to pick "C" and
    // "3".
    auto byte = static_cast<unsigned char>(c);
    if (in_encode_set(byte, set)) {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else {
      out += c;
    }
  }
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // The bound keeps both digits inside the text, so "a%4" is copied as it stands. Output is not
    // decoded again: "%2541" gives "%41".
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace quillet::url
