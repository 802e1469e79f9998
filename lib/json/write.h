#pragma once

// How JSON text is written, for the compact writer and the pretty printer alike: the escapes of a
// string and the form of a double.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace quillet::json {

// Which bytes a string escapes: quotation mark, backslash and the controls below 0x20.
inline constexpr std::array<bool, 256> kNeedsEscape = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[static_cast<size_t>(c)] = true;
  table['"'] = true;
  table['\\'] = true;
  return table;
}();

// How many bytes from the start of `text` need no escape. Eight bytes are tested at a time: most
// strings have no escape for long stretches, SQL scripts especially, and in a short one the first
// test finds its end.
inline size_t clean_prefix(std::string_view text) {
  static_assert(std::endian::native == std::endian::little);
  constexpr uint64_t ones = 0x0101010101010101;
  constexpr uint64_t highs = 0x8080808080808080;
  auto has_zero = [](uint64_t v) { return (v - ones) & ~v & highs; };
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t v;
    std::memcpy(&v, text.data() + i, 8);
    // A byte below 0x20, a quotation mark or a backslash. The lowest marked byte is exact (the
    // marks above it may not be), and on this little-endian machine it is the first in the text.
    const uint64_t marks =
        ((v - 0x20 * ones) & ~v & highs) | has_zero(v ^ ('"' * ones)) | has_zero(v ^ ('\\' * ones));
    if (marks != 0) return i + static_cast<size_t>(std::countr_zero(marks)) / 8;
  }
  while (i < text.size() && !kNeedsEscape[static_cast<unsigned char>(text[i])]) ++i;
  return i;
}

// Writes the escape of one byte that needs one at `p`: \" \\ \b \f \n \r \t for those, \u00xx
// (lower-case hex) for the other controls. At most 6 bytes; returns the end.
inline char* write_escape(char* p, unsigned char byte) {
  static constexpr char hex[] = "0123456789abcdef";
  *p++ = '\\';
  switch (byte) {
    case '"': *p++ = '"'; break;
    case '\\': *p++ = '\\'; break;
    case '\b': *p++ = 'b'; break;
    case '\f': *p++ = 'f'; break;
    case '\n': *p++ = 'n'; break;
    case '\r': *p++ = 'r'; break;
    case '\t': *p++ = 't'; break;
    default:
      std::memcpy(p, "u00", 3);
      p[3] = hex[byte >> 4];
      p[4] = hex[byte & 0xF];
      p += 5;
  }
  return p;
}

// Appends `utf8` as a JSON string: the bytes above escaped, and every other character, the
// solidus and non-ASCII included, as it is.
void append_json_string(std::string& out, std::string_view utf8);

// The most bytes write_double writes.
inline constexpr size_t kMaxDouble = 40;

// Writes `d` at `p` in the shortest form that reads back as the same double, kept recognisable as
// one ("2.0", not "2"), or "null" when it is not finite. Returns the end.
char* write_double(char* p, double d);

}  // namespace quillet::json
