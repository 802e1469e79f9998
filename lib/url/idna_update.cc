#include "url/idna_update.h"

#include <unicode/uchar.h>
#include <unicode/uversion.h>

namespace quillet::url {
namespace {

constexpr UChar32 kIgnored = -1;
constexpr UChar32 kUnchanged = -2;

// The code points whose entry Unicode 15.1's IDNA mapping table changed, as ranges that map
// onto a range of the same length or are ignored.
struct Update {
  UChar32 first;
  UChar32 last;
  UChar32 mapped_first;
};
constexpr Update kUpdates[] = {
    {0x04c0, 0x04c0, 0x04cf},      // Cyrillic palochka
    {0x10a0, 0x10c5, 0x2d00},      // Georgian capitals map to their small letters
    {0x10c7, 0x10c7, 0x2d27},
    {0x10cd, 0x10cd, 0x2d2d},
    {0x115f, 0x1160, kIgnored},    // Hangul fillers
    {0x17b4, 0x17b5, kIgnored},    // Khmer inherent vowels
    {0x180e, 0x180e, kIgnored},    // Mongolian vowel separator
    {0x1e9e, 0x1e9e, 0x00df},      // capital sharp s maps to ß, no longer to "ss"
    {0x206a, 0x206f, kIgnored},    // deprecated format characters
    {0x2132, 0x2132, 0x214e},      // turned capital F
    {0x2183, 0x2183, 0x2184},      // reversed Roman numeral one hundred
    {0x3164, 0x3164, kIgnored},    // Hangul filler
    {0xffa0, 0xffa0, kIgnored},    // halfwidth Hangul filler
    {0x1d173, 0x1d17a, kIgnored},  // musical symbol format controls
    {0x2f868, 0x2f868, 0x36fc},    // CJK compatibility ideographs
    {0x2f874, 0x2f874, 0x5f53},
    {0x2f91f, 0x2f91f, 0x243ab},
    {0x2f95f, 0x2f95f, 0x7aee},
    {0x2f9bf, 0x2f9bf, 0x45d7},
};

UChar32 updated_mapping(UChar32 c) {
  for (const Update& update : kUpdates) {
    if (c < update.first || c > update.last) continue;
    return update.mapped_first == kIgnored ? kIgnored : update.mapped_first + (c - update.first);
  }
  return kUnchanged;
}

// The code point at `i` of valid UTF-8, advancing `i` past it.
char32_t next_code_point(std::string_view text, size_t& i) {
  auto byte = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(text[k])); };
  char32_t lead = byte(i);
  size_t length = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
  char32_t c = length == 1 ? lead : lead & (0x7f >> length);
  for (size_t k = 1; k < length; ++k) c = (c << 6) | (byte(i + k) & 0x3f);
  i += length;
  return c;
}

void append_utf8(char32_t c, std::string& out) {
  auto byte = [&](char32_t value) { out += static_cast<char>(value); };
  if (c < 0x800) {
    byte(0xc0 | (c >> 6));
  } else if (c < 0x10000) {
    byte(0xe0 | (c >> 12));
    byte(0x80 | ((c >> 6) & 0x3f));
  } else {
    byte(0xf0 | (c >> 18));
    byte(0x80 | ((c >> 12) & 0x3f));
    byte(0x80 | ((c >> 6) & 0x3f));
  }
  byte(0x80 | (c & 0x3f));
}

}  // namespace

std::optional<std::string> apply_idna_updates(std::string_view domain) {
  UVersionInfo unicode;
  u_getUnicodeVersion(unicode);
  if (unicode[0] > 15 || (unicode[0] == 15 && unicode[1] >= 1)) return std::nullopt;

  std::optional<std::string> out;
  for (size_t i = 0; i < domain.size();) {
    size_t start = i;
    char32_t c = next_code_point(domain, i);
    UChar32 mapped = c < 0x80 ? kUnchanged : updated_mapping(static_cast<UChar32>(c));
    if (mapped == kUnchanged) {
      if (out) out->append(domain.substr(start, i - start));
      continue;
    }
    if (!out) out.emplace(domain.substr(0, start));
    if (mapped == kIgnored) continue;
    append_utf8(static_cast<char32_t>(mapped), *out);
  }
  return out;
}

}  // namespace quillet::url
