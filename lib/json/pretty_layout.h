#pragma once

// The pieces of the printed layout that the printers write straight into their output: markers
// and indentation, escapes, doubles, and the order of an object's members.

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "json/locate.h"

namespace quillet::json::layout {

// Which bytes need an escape: quotation mark, backslash and the controls below 0x20.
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

// Indentation is copied from here: two spaces a level, for every level the parser admits.
inline constexpr size_t kMaxIndent = 2 * (static_cast<size_t>(max_depth) + 1);
inline constexpr std::array<char, kMaxIndent> kSpaces = [] {
  std::array<char, kMaxIndent> spaces{};
  spaces.fill(' ');
  return spaces;
}();

// Room to take for an opening or a closing: indentation is written sixteen bytes at a time, which
// may write up to fifteen spaces past its end.
inline constexpr size_t kOpening = 2 + kMaxIndent + 16;

inline char* indent(char* p, size_t depth) {
  static_assert(kSpaces.size() >= 16);
  for (size_t i = 0; i < 2 * depth; i += 16) std::memcpy(p + i, kSpaces.data(), 16);
  return p + 2 * depth;
}

// `mark` ("{", "[" or ","), a line feed and the indentation of `depth`: room for kOpening.
inline char* opening(char* p, char mark, size_t depth) {
  *p++ = mark;
  *p++ = '\n';
  return indent(p, depth);
}

// A line feed, the indentation of `depth` and the closing bracket: room for kOpening.
inline char* closing(char* p, size_t depth, char bracket) {
  *p++ = '\n';
  p = indent(p, depth);
  *p++ = bracket;
  return p;
}

// The escape of one byte that needs one: at most 6 bytes.
inline char* escape(char* p, unsigned char byte) {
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

// A double in its shortest form, "null" when not finite: at most kMaxDouble bytes.
inline constexpr size_t kMaxDouble = 40;
inline char* floating(char* p, double d) {
  if (!std::isfinite(d)) {
    std::memcpy(p, "null", 4);
    return p + 4;
  }
  char* end = std::to_chars(p, p + 32, d).ptr;
  // Keep a double recognisable as one: 2.0 stays "2.0", not "2".
  if (std::string_view(p, static_cast<size_t>(end - p)).find_first_of(".e") == std::string_view::npos) {
    std::memcpy(end, ".0", 2);
    end += 2;
  }
  return end;
}

// Puts members (anything with a `key`) in ascending order of their keys, stable, keeping only
// the last of equal keys. Most objects are small, where an insertion sort beats std::stable_sort
// and its temporary buffer by far.
template <class Member>
void sort_members(std::vector<Member>& members) {
  if (members.size() > 32) {
    std::stable_sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.key < b.key; });
  } else {
    for (size_t i = 1; i < members.size(); ++i) {
      const Member moving = members[i];
      size_t j = i;
      for (; j > 0 && moving.key < members[j - 1].key; --j) members[j] = members[j - 1];
      members[j] = moving;
    }
  }
  size_t kept = 0;
  for (size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i + 1].key == members[i].key) continue;
    members[kept++] = members[i];
  }
  members.resize(kept);
}

}  // namespace quillet::json::layout
