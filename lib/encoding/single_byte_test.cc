/*
 * Compares each single-byte encoding with its index file, first one byte at a time and then with
 * all 256 bytes in one string. read_index prepares the expected text of each byte using the local
 * utf8 helper, without ICU. The calls go through decode, so the tests also cover the lookup of the
 * name and the choice of the table decoder.
 */
#include "encoding/single_byte.h"

#include <gtest/gtest.h>

#include <array>
#include <expected>
#include <string>

#include "encoding/decode.h"
#include "test_data.h"

namespace quillet::encoding {
namespace {

// Handles code points up to U+FFFF, as there is no four-byte branch. U+00E9 becomes C3 A9.
std::string utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// The expected text of each byte 0x00 to 0xFF, from an index file: "pointer<TAB>0xCODE<TAB>..."
// lines where pointer p stands for byte 0x80 + p, and U+FFFD for bytes without a line.
std::expected<std::array<std::string, 256>, std::string> read_index(const std::string& file) {
  std::array<std::string, 256> expected;
  // Fills in the defaults first; the index entries then overwrite those high bytes that have a
  // character.
  for (int byte = 0; byte < 256; ++byte) expected[byte] = byte < 0x80 ? utf8(char32_t(byte)) : "\uFFFD";
  const auto entries = testing::read_encoding_index(file);
  if (!entries) return std::unexpected(entries.error());
  // at() throws for a pointer above 127, where plain indexing would write past the array.
  for (const auto& [pointer, code_point] : *entries) expected.at(0x80 + pointer) = utf8(code_point);
  // A cut-off file would leave U+FFFD as the expected text of many bytes, so a short index is
  // reported as an error of the file itself.
  if (entries->size() <= 64) {
    return std::unexpected("index " + file + " has only " + std::to_string(entries->size()) + " entries");
  }
  return expected;
}

// The two names are kept apart because ISO-8859-8-I is checked against the iso-8859-8 index.
struct Case {
  std::string_view encoding;
  std::string index;
};

TEST(SingleByte, EveryByteMatchesTheIndex) {
  const Case cases[] = {
      {"IBM866", "ibm866"},           {"ISO-8859-2", "iso-8859-2"},
      {"ISO-8859-3", "iso-8859-3"},   {"ISO-8859-4", "iso-8859-4"},
      {"ISO-8859-5", "iso-8859-5"},   {"ISO-8859-6", "iso-8859-6"},
      {"ISO-8859-7", "iso-8859-7"},   {"ISO-8859-8", "iso-8859-8"},
      {"ISO-8859-8-I", "iso-8859-8"}, {"ISO-8859-10", "iso-8859-10"},
      {"ISO-8859-13", "iso-8859-13"}, {"ISO-8859-14", "iso-8859-14"},
      {"ISO-8859-15", "iso-8859-15"}, {"ISO-8859-16", "iso-8859-16"},
      {"KOI8-R", "koi8-r"},           {"KOI8-U", "koi8-u"},
      {"macintosh", "macintosh"},     {"windows-874", "windows-874"},
      {"windows-1250", "windows-1250"}, {"windows-1251", "windows-1251"},
      {"windows-1252", "windows-1252"}, {"windows-1253", "windows-1253"},
      {"windows-1254", "windows-1254"}, {"windows-1255", "windows-1255"},
      {"windows-1256", "windows-1256"}, {"windows-1257", "windows-1257"},
      {"windows-1258", "windows-1258"}, {"x-mac-cyrillic", "x-mac-cyrillic"},
  };
  for (const Case& c : cases) {
    // Stops here when the name is missing from the table, since decode would then take another
    // route and produce misleading mismatches for the bytes.
    ASSERT_TRUE(is_single_byte(c.encoding)) << c.encoding;
    const auto index = read_index(c.index);
    ASSERT_TRUE(index.has_value()) << index.error();
    const std::array<std::string, 256>& expected = *index;
    std::string all_bytes;
    std::string all_expected;
    // The counter is an int because an unsigned char could never reach 256 and the loop would not
    // end.
    for (int byte = 0; byte < 256; ++byte) {
      // Giving the length makes byte 0 a string of one zero byte, not an empty one.
      const std::string input(1, static_cast<char>(byte));
      EXPECT_EQ(decode(input, c.encoding), expected[byte])
          << c.encoding << " byte 0x" << std::hex << byte;
      all_bytes += input;
      all_expected += expected[byte];
    }
    // The joined string tests what single bytes cannot: a long ASCII run, the change to high bytes
    // and 128 lookups in a row.
    EXPECT_EQ(decode(all_bytes, c.encoding), all_expected) << c.encoding;
  }
}

}  // namespace
}  // namespace quillet::encoding
