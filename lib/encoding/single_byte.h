#pragma once

#include <string>
#include <string_view>

namespace quillet::encoding {

// Whether `encoding` (a canonical name) is one of the legacy single-byte encodings.
bool is_single_byte(std::string_view encoding);

// Decodes `bytes` in the single-byte `encoding`: bytes below 0x80 are ASCII, the others are
// looked up in the encoding's table, and a byte without a character becomes U+FFFD.
std::string decode_single_byte(std::string_view bytes, std::string_view encoding);

}  // namespace quillet::encoding
