#pragma once

#include <string>
#include <string_view>

namespace quillet::url {

// The byte sets of the URL Standard. Every byte of 0x80 and above belongs to each of them, so
// encoding a UTF-8 sequence byte by byte gives the same result as encoding its code point.
enum class EncodeSet {
  kC0Control,
  kFragment,
  kQuery,
  kSpecialQuery,
  kPath,
  kUserinfo,
  kComponent,
};

bool in_encode_set(unsigned char byte, EncodeSet set);

// Appends `bytes` to `out`, writing each byte of `set` as "%XX".
void percent_encode(std::string_view bytes, EncodeSet set, std::string& out);

// "%XX" with two hex digits becomes that byte; anything else stays as it is.
std::string percent_decode(std::string_view text);

}  // namespace quillet::url
