#pragma once

// Resolving the escapes of a JSON string's text, for the pretty printer and the record reader.

#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "json/characters.h"
#include "json/write.h"

namespace quillet::json {

// The four hex digits of a \u escape at `p`, if there are four before `end`.
inline std::optional<uint32_t> read_hex4(const char* p, const char* end) {
  if (end - p < 4) return std::nullopt;
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = hex_value(p[i]);
    if (digit < 0) return std::nullopt;
    value = value << 4 | static_cast<uint32_t>(digit);
  }
  return value;
}

// A code point in UTF-8; with `escaped`, as a string prints it: the few that need an escape get
// the writer's.
template <bool escaped>
inline char* put_code_point(char* p, uint32_t code_point) {
  if (code_point < 0x80) {
    const auto byte = static_cast<unsigned char>(code_point);
    if (escaped && kNeedsEscape[byte]) return write_escape(p, byte);
    *p++ = static_cast<char>(byte);
  } else if (code_point < 0x800) {
    *p++ = static_cast<char>(0xC0 | code_point >> 6);
    *p++ = static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    *p++ = static_cast<char>(0xE0 | code_point >> 12);
    *p++ = static_cast<char>(0x80 | (code_point >> 6 & 0x3F));
    *p++ = static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    *p++ = static_cast<char>(0xF0 | code_point >> 18);
    *p++ = static_cast<char>(0x80 | (code_point >> 12 & 0x3F));
    *p++ = static_cast<char>(0x80 | (code_point >> 6 & 0x3F));
    *p++ = static_cast<char>(0x80 | (code_point & 0x3F));
  }
  return p;
}

// What resolving the escapes of a string makes: nothing (they are only checked), the string as
// it prints, or its bytes.
enum class Resolve { check, printed, bytes };

// Resolves the escapes of a string's text from `s` to `end`, its closing quotation mark, writing
// at `p` and moving it on. Either form is never longer than the text: every escape prints as
// itself, as something shorter, or as the bytes of one character. False when an escape is invalid.
// The text must already be known to hold no control character and no unescaped quotation mark.
template <Resolve mode>
inline bool resolve(const char* s, const char* end, char*& p) {
  while (true) {
    const size_t clean = clean_prefix(std::string_view(s, static_cast<size_t>(end - s)));
    if constexpr (mode != Resolve::check) {
      std::memcpy(p, s, clean);
      p += clean;
    }
    s += clean;
    if (s == end) return true;
    // Only backslashes are left between the quotation marks, each with its escape after it.
    const char escaped = s[1];
    s += 2;
    uint32_t code_point = 0;
    switch (escaped) {
      case '"':
      case '\\':
      case '/': code_point = static_cast<unsigned char>(escaped); break;
      case 'b': code_point = '\b'; break;
      case 'f': code_point = '\f'; break;
      case 'n': code_point = '\n'; break;
      case 'r': code_point = '\r'; break;
      case 't': code_point = '\t'; break;
      case 'u': {
        auto unit = read_hex4(s, end);
        if (!unit) return false;
        s += 4;
        if (*unit >= 0xDC00 && *unit <= 0xDFFF) return false;
        if (*unit >= 0xD800 && *unit <= 0xDBFF) {
          if (end - s < 6 || s[0] != '\\' || s[1] != 'u') return false;
          auto low = read_hex4(s + 2, end);
          if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
          s += 6;
          *unit = 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00);
        }
        code_point = *unit;
        break;
      }
      default: return false;
    }
    if constexpr (mode != Resolve::check) p = put_code_point<mode == Resolve::printed>(p, code_point);
  }
}

}  // namespace quillet::json
