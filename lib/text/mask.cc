#include "text/mask.h"

#include "text/unicode.h"

namespace quillet {

std::string mask_api_key(std::string_view key) {
  // Keys are valid UTF-8 (they come from arguments, the environment, the config file or our own
  // generator, all checked); counting lead bytes counts characters.
  const size_t characters = count_code_points(key);
  if (characters <= 8) return "********";
  auto byte_offset_of = [&](size_t character) {
    size_t seen = 0;
    for (size_t i = 0; i < key.size(); ++i) {
      if ((static_cast<unsigned char>(key[i]) & 0xC0) != 0x80) {
        if (seen == character) return i;
        ++seen;
      }
    }
    return key.size();
  };
  const size_t head_end = byte_offset_of(4);
  const size_t tail_begin = byte_offset_of(characters - 4);
  return std::string(key.substr(0, head_end)) + "..." + std::string(key.substr(tail_begin));
}

}  // namespace quillet
