/*
 * Validates, repairs and counts UTF-8. Validation and repair walk the bytes with U8_NEXT, which
 * advances the index and yields a negative value for an ill-formed sequence. Counting does not
 * decode, so it relies on valid input.
 */
#include "text/unicode.h"

#include <unicode/utf8.h>

// Only ICU's inline UTF-8 macros here: checking UTF-8 needs none of ICU's tables.

namespace quillet {
namespace {

const uint8_t* as_bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  const auto* p = as_bytes(bytes);
  const auto n = static_cast<int32_t>(bytes.size());
  for (int32_t i = 0; i < n;) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) return false;
  }
  return true;
}

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* p = as_bytes(bytes);
  const auto n = static_cast<int32_t>(bytes.size());
  for (int32_t i = 0; i < n;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    // U8_NEXT has already moved i past the bad subsequence, so the walk goes on after it.
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    }
  }
  return out;
}

size_t count_code_points(std::string_view utf8) {
  size_t count = 0;
  // Continuation bytes look like 10xxxxxx; the comparison adds one for any other byte.
  for (unsigned char byte : utf8) count += (byte & 0xC0) != 0x80;
  return count;
}

}  // namespace quillet
