/*
 * Trims White_Space by decoding UTF-8 inward from both ends with ICU's macros; a blank text is one
 * that trims to nothing.
 */
#include "text/unicode.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace quillet {
namespace {

const uint8_t* as_bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

}  // namespace

bool is_blank(std::string_view utf8) { return trim_white_space(utf8).empty(); }

std::string_view trim_white_space(std::string_view utf8) {
  const auto* p = as_bytes(utf8);
  const auto n = static_cast<int32_t>(utf8.size());
  int32_t begin = 0;
  while (begin < n) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(p, next, n, c);
    // A negative c marks an ill-formed sequence, which stops the trim and so stays in the result.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  int32_t end = n;
  while (end > begin) {
    int32_t previous = end;
    UChar32 c;
    U8_PREV(p, 0, previous, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = previous;
  }
  // The result is a view of the caller's bytes and must not outlive them.
  return utf8.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

}  // namespace quillet
