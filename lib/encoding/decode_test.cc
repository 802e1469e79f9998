/*
 * Runs tables of byte strings through decode and decode_body and compares the UTF-8 results. The
 * Decode tests name the encoding directly and expect a byte order mark to stay, while the
 * DecodeBody tests go through a content type and expect it to be removed. For three two-byte
 * indexes the test also reads the index file, turns each pointer into bytes and builds the
 * expected text with its own utf8 helper, so that ICU is not checked against itself.
 */
#include "encoding/decode.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "test_data.h"

namespace quillet::encoding {
namespace {

using namespace std::string_literals;

// The byte and text members are std::string so that they can hold zero bytes; `encoding` is a view
// and needs a literal or other text that outlives the case.
struct Case {
  std::string bytes;
  std::string_view encoding;
  std::string text;
};

void expect_decodes(const Case& c) {
  std::string shown;
  // Bytes are listed as decimal numbers because malformed input may not print. The unsigned type
  // matters: 0x80 shows as 128, not as a negative number.
  for (unsigned char byte : c.bytes) {
    shown += ' ';
    shown += std::to_string(byte);
  }
  EXPECT_EQ(decode(c.bytes, c.encoding), c.text) << c.encoding << ":" << shown;
}

TEST(Decode, Utf8ReplacesEachMaximalInvalidSubpart) {
  // The number of U+FFFD shows where a sequence breaks. E0 cannot be followed by 80, so E0 80 80
  // gives three, whereas F0 9F 98 is a proper start of a four-byte character and gives one.
  // Literals are split before letters such as "a" and "b" because a hex escape would otherwise
  // take them in as digits.
  const Case cases[] = {
      {"plain \u00E9\u20AC\U0001F600", "UTF-8", "plain \u00E9\u20AC\U0001F600"},
      {"\xEF\xBB\xBF" "a", "UTF-8", "\uFEFF" "a"},
      {"a\x80" "b", "UTF-8", "a\uFFFD" "b"},
      {"\xC0\xAF", "UTF-8", "\uFFFD\uFFFD"},
      {"\xE0\x80\x80", "UTF-8", "\uFFFD\uFFFD\uFFFD"},
      {"\xED\xA0\x80", "UTF-8", "\uFFFD\uFFFD\uFFFD"},
      {"\xF4\x90\x80\x80", "UTF-8", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"\xF0\x9F\x98" "a", "UTF-8", "\uFFFD" "a"},
      {"\xE2\x82", "UTF-8", "\uFFFD"},
      {"\xF8\x88\x80\x80\x80", "UTF-8", "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"\xFF\xC3\xA9\xC3", "UTF-8", "\uFFFD\u00E9\uFFFD"},
      {"nul\0byte"s, "UTF-8", "nul\0byte"s},
  };
  for (const Case& c : cases) expect_decodes(c);
}

TEST(Decode, Utf16) {
  // The `s` suffix keeps zero bytes, which would otherwise end the string. 3D D8 00 DE read in
  // little-endian order is the pair D83D DE00, and 0x10000 + (0x3D << 10) + 0x200 is U+1F600.
  const Case cases[] = {
      {"a\0\xE9\0"s, "UTF-16LE", "a\u00E9"},
      {"\0a\0\xE9"s, "UTF-16BE", "a\u00E9"},
      {"\x3D\xD8\x00\xDE"s, "UTF-16LE", "\U0001F600"},
      {"\xD8\x3D\xDE\x00"s, "UTF-16BE", "\U0001F600"},
      {"\xFF\xFE" "a\0"s, "UTF-16LE", "\uFEFF" "a"},
      // A lone surrogate is one U+FFFD; the unit after it is decoded on its own.
      {"\x3D\xD8" "a\0"s, "UTF-16LE", "\uFFFD" "a"},
      {"\x00\xDE" "a\0"s, "UTF-16LE", "\uFFFD" "a"},
      {"a\0\x3D\xD8"s, "UTF-16LE", "a\uFFFD"},
      {"\xDE\x00\xD8\x3D"s, "UTF-16BE", "\uFFFD\uFFFD"},
      // An odd byte at the end.
      {"a\0b"s, "UTF-16LE", "a\uFFFD"},
      {"\0a\0"s, "UTF-16BE", "a\uFFFD"},
  };
  for (const Case& c : cases) expect_decodes(c);
}

TEST(Decode, OtherEncodings) {
  // The x-user-defined bytes 80, BF, C0 and FF are the ends of the two ranges that get different
  // second UTF-8 bytes. The unknown name is decoded as UTF-8, where a lone E9 is malformed.
  const Case cases[] = {
      {"", "replacement", ""},
      {"abc", "replacement", "\uFFFD"},
      {"a\x80\xBF\xC0\xFF", "x-user-defined", "a\uF780\uF7BF\uF7C0\uF7FF"},
      // The canonical name is matched as a label, so any label works too.
      {"\x80", "windows-1252", "\u20AC"},
      {"\x80", "latin1", "\u20AC"},
      {"\xE9", "no-such-encoding", "\uFFFD"},
  };
  for (const Case& c : cases) expect_decodes(c);
}

TEST(Decode, EastAsianEncodings) {
  // The rows mix sequence lengths within one input. In EUC-JP, 8E starts a two-byte and 8F a
  // three-byte sequence; in Shift_JIS, B1 is a character by itself between two-byte ones; in
  // ISO-2022-JP, ESC $ B switches to two-byte characters and ESC ( B back to ASCII, so the last
  // "a" is plain.
  const Case cases[] = {
      {"\xC4\xE3" "a", "GBK", "\u4F60" "a"},
      {"\xC4\xE3\x81\x30\x81\x30\x84\x31\xA4\x39", "gb18030", "\u4F60\u0080\uFFFF"},
      {"\x90\x30\x81\x30", "gb18030", "\U00010000"},
      {"\xA4\x40\xA4\x44", "Big5", "\u4E00\u4E43"},
      {"\x87\x40", "Big5", "\u43F0"},
      {"\xA4\xA2\x8E\xB1\x8F\xB0\xA1", "EUC-JP", "\u3042\uFF71\u4E02"},
      {"\x1B$B\x30\x21\x1B(Ba", "ISO-2022-JP", "\u4E9C" "a"},
      {"\x82\xA0\xB1\x81\x61", "Shift_JIS", "\u3042\uFF71\u2225"},
      {"\xB0\xA1\x81\x41", "EUC-KR", "\uAC00\uAC02"},
      // Malformed sequences; an ASCII byte after a lead byte is kept.
      {"\xA4" "!", "Big5", "\uFFFD!"},
      {"\x82" "\x0A", "Shift_JIS", "\uFFFD\n"},
      {"\xB0" "!", "EUC-KR", "\uFFFD!"},
      {"\xFF" "a", "gb18030", "\uFFFD" "a"},
      {"\xC4", "GBK", "\uFFFD"},
  };
  for (const Case& c : cases) expect_decodes(c);
}

// Works only from U+0080 up, since ASCII would wrongly get a two-byte form. Each branch writes all
// but the last byte, which the branches share: U+4E02 gives E4 B8, then 82.
std::string utf8(char32_t c) {
  std::string out;
  if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  }
  out += static_cast<char>(0x80 | (c & 0x3F));
  return out;
}

// Takes int so that the sums in the encoders below need no cast of their own. Each value must lie
// between 0 and 255, because the conversion to char keeps just the low eight bits.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int value : values) out += static_cast<char>(value);
  return out;
}

// Where ICU's converter agrees with a two-byte index of the Standard, every entry is checked;
// `encode` gives the bytes of an index pointer.
TEST(Decode, EastAsianIndexesWhereIcuAgrees) {
  // std::function lets lambdas of different types sit in one array. `index` names the index for
  // read_encoding_index, which differs from the encoding name: Shift_JIS is checked against
  // jis0208.
  struct IndexCase {
    std::string_view encoding;
    std::string index;
    std::function<std::string(int)> encode;
  };
  // Each encoder splits a pointer into row and column. EUC-KR has 190 trail bytes per lead, so
  // pointer 191 is row 1, column 1 and becomes 82 42. EUC-JP has 94 columns after a fixed 8F, so
  // pointer 94 becomes 8F A2 A1.
  const IndexCase cases[] = {
      {"EUC-KR", "euc-kr", [](int p) { return bytes({0x81 + p / 190, 0x41 + p % 190}); }},
      {"Shift_JIS", "jis0208",
       [](int p) {
         // Both bytes skip a gap. Lead 0x1E maps to 9F but 0x1F to E0, and trail 0x3E maps to 7E
         // but 0x3F to 80, leaving out 7F. Pointer 188 is lead 1, trail 0, which gives 82 40.
         const int lead = p / 188;
         const int trail = p % 188;
         return bytes({lead + (lead < 0x1F ? 0x81 : 0xC1), trail + (trail < 0x3F ? 0x40 : 0x41)});
       }},
      {"EUC-JP", "jis0212", [](int p) { return bytes({0x8F, 0xA1 + p / 94, 0xA1 + p % 94}); }},
  };
  for (const IndexCase& c : cases) {
    const auto entries = testing::read_encoding_index(c.index);
    // Has to be an ASSERT: it leaves the test before `*entries` is read without a value.
    ASSERT_TRUE(entries.has_value()) << entries.error();
    for (const auto& [pointer, code_point] : *entries) {
      EXPECT_EQ(decode(c.encode(pointer), c.encoding), utf8(code_point)) << c.encoding << " pointer " << pointer;
    }
    // Without a lower bound an empty or cut-off index file would let the loop above pass with
    // little or nothing checked.
    EXPECT_GT(entries->size(), 5000u) << c.index;
  }
}

// An empty `content_type` stands for a body that came without the header, which differs from a
// header without a charset.
struct BodyCase {
  std::string body;
  std::optional<std::string_view> content_type;
  std::string text;
};

TEST(DecodeBody, ByteOrderMarkOverridesTheCharsetAndIsRemoved) {
  // Most bodies would come out differently if the charset won. With iso-2022-kr, for example, the
  // text would collapse to one U+FFFD. For FE FF 61, the mark is removed and the single byte left
  // is half a UTF-16 unit, hence U+FFFD.
  const BodyCase cases[] = {
      {"\xEF\xBB\xBF" "\xC3\xA9", std::nullopt, "\u00E9"},
      {"\xEF\xBB\xBF" "\xC3\xA9", "text/plain; charset=iso-8859-1", "\u00E9"},
      {"\xEF\xBB\xBF" "\xEF\xBB\xBF", std::nullopt, "\uFEFF"},
      {"\xEF\xBB\xBF" "\x80", "text/plain; charset=windows-1252", "\uFFFD"},
      {"\xFF\xFE" "a\0"s, std::nullopt, "a"},
      {"\xFF\xFE" "a\0"s, "text/plain; charset=utf-8", "a"},
      {"\xFE\xFF\0a"s, "text/plain; charset=utf-16le", "a"},
      {"\xFE\xFF\0a"s, "text/plain; charset=iso-2022-kr", "a"},
      {"\xFF\xFE", std::nullopt, ""},
      {"\xFE\xFF" "a", std::nullopt, "\uFFFD"},
      // Not a full mark.
      {"\xEF\xBB" "a", std::nullopt, "\uFFFD" "a"},
      {"\xEF\xBB" "a", "text/plain; charset=iso-8859-1", "\u00EF\u00BB" "a"},
      {"\xFE" "a", "text/plain; charset=iso-8859-1", "\u00FE" "a"},
  };
  for (const BodyCase& c : cases) {
    EXPECT_EQ(decode_body(c.body, c.content_type), c.text)
        << "content type " << c.content_type.value_or("(none)");
  }
}

TEST(DecodeBody, CharsetOfTheContentType) {
  // The result reveals which encoding was used: C3 A9 is one character in UTF-8 but two in
  // windows-1252, which the label iso-8859-1 resolves to. That is also why 80 becomes the euro
  // sign. A control character, a line break at the end or a non-ASCII byte anywhere in the header
  // discards the charset, even when it stands in a later parameter.
  const BodyCase cases[] = {
      {"\x80", "text/plain; charset=iso-8859-1", "\u20AC"},
      {"caf\xE9", "text/plain; charset=\"Latin1\"", "caf\u00E9"},
      {"\xE9", "application/json;charset=  ISO-8859-2", "\u00E9"},
      {"a\0"s, "text/plain; charset=utf-16", "a"},
      {"\0a"s, "text/plain; charset=utf-16be", "a"},
      {"\xC1", "text/plain; charset=koi8-r", "\u0430"},
      {"error", "text/plain; charset=iso-2022-kr", "\uFFFD"},
      {"", "text/plain; charset=iso-2022-kr", ""},
      // Whatever the charset cannot choose falls back to UTF-8.
      {"caf\xC3\xA9", std::nullopt, "caf\u00E9"},
      {"caf\xC3\xA9\xFF", "text/plain", "caf\u00E9\uFFFD"},
      {"caf\xC3\xA9", "text/plain; charset=x-unknown", "caf\u00E9"},
      {"caf\xC3\xA9", "text/plain; charset=\"\"", "caf\u00E9"},
      {"caf\xC3\xA9", "charset=iso-8859-1", "caf\u00E9"},
      {"caf\xC3\xA9", "text/plain; charset=iso-8859-1\x01", "caf\u00E9"},
      {"caf\xC3\xA9", "text/plain;\tcharset=iso-8859-1\r\n", "caf\u00E9"},
      {"caf\xC3\xA9", "text/plain; charset=iso-8859-1; x=\xC3\xA9", "caf\u00E9"},
  };
  for (const BodyCase& c : cases) {
    EXPECT_EQ(decode_body(c.body, c.content_type), c.text)
        << "content type " << c.content_type.value_or("(none)");
  }
}

}  // namespace
}  // namespace quillet::encoding
