#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace quillet::encoding {

// The length of the run of ASCII bytes at the start of `bytes`. Bodies are mostly ASCII, so
// this checks eight bytes at a time.
inline size_t ascii_prefix_length(std::string_view bytes) {
  size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, bytes.data() + i, sizeof word);
    if ((word & 0x8080808080808080u) != 0) break;
  }
  while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
  return i;
}

}  // namespace quillet::encoding
