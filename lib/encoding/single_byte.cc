/*
 * Decodes single-byte encodings by looking up each high byte in a table of ready-made UTF-8. ICU
 * is needed only to build a table: its converter is asked about each byte from 0x80 up, the
 * corrections are laid over the answers, and the result is stored as UTF-8. A table is built on
 * the first use of its encoding and then shared, unchanged, by later calls. An encoding's position
 * in kEncodings is also the position of its table.
 */
#include "encoding/single_byte.h"

#include <unicode/ucnv.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <span>

#include "encoding/ascii.h"

namespace quillet::encoding {
namespace {

// A byte whose character the WHATWG index gives differently from ICU's converter.
// A code point of 0 means that the byte has no character.
struct Correction {
  // Must be 0x80 or higher, because build_table uses byte - 0x80 as an array index.
  unsigned char byte;
  char32_t code_point;
};

// Windows' own tables map these five bytes to the C1 controls; some ICU data leaves them
// unassigned.
constexpr Correction kWindows1252[] = {
    {0x81, 0x81}, {0x8D, 0x8D}, {0x8F, 0x8F}, {0x90, 0x90}, {0x9D, 0x9D}};
// The zeros erase whatever ICU returned for these bytes, so that they decode to U+FFFD.
constexpr Correction kWindows874[] = {{0xDB, 0}, {0xDC, 0}, {0xDD, 0}, {0xDE, 0},
                                      {0xFC, 0}, {0xFD, 0}, {0xFE, 0}, {0xFF, 0}};
constexpr Correction kWindows1253[] = {{0xAA, 0}};
constexpr Correction kWindows1255[] = {{0xCA, 0x05BA}};
constexpr Correction kKoi8U[] = {{0xAE, 0x045E}, {0xBE, 0x040E}};
// ICU ships no ISO-8859-16 converter, so it is built on ISO-8859-1.
constexpr Correction kIso8859_16[] = {
    {0xA1, 0x0104}, {0xA2, 0x0105}, {0xA3, 0x0141}, {0xA4, 0x20AC}, {0xA5, 0x201E},
    {0xA6, 0x0160}, {0xA8, 0x0161}, {0xAA, 0x0218}, {0xAC, 0x0179}, {0xAE, 0x017A},
    {0xAF, 0x017B}, {0xB2, 0x010C}, {0xB3, 0x0142}, {0xB4, 0x017D}, {0xB5, 0x201D},
    {0xB8, 0x017E}, {0xB9, 0x010D}, {0xBA, 0x0219}, {0xBC, 0x0152}, {0xBD, 0x0153},
    {0xBE, 0x0178}, {0xBF, 0x017C}, {0xC3, 0x0102}, {0xC5, 0x0106}, {0xD0, 0x0110},
    {0xD1, 0x0143}, {0xD5, 0x0150}, {0xD7, 0x015A}, {0xD8, 0x0170}, {0xDD, 0x0118},
    {0xDE, 0x021A}, {0xE3, 0x0103}, {0xE5, 0x0107}, {0xF0, 0x0111}, {0xF1, 0x0144},
    {0xF5, 0x0151}, {0xF7, 0x015B}, {0xF8, 0x0171}, {0xFD, 0x0119}, {0xFE, 0x021B}};

// `name` is what callers look up and `icu_name` what ICU opens. Two entries may share a converter,
// as ISO-8859-8 and ISO-8859-8-I do, but each still gets its own table. The span does not own its
// corrections, so they must be static arrays.
struct SingleByteEncoding {
  std::string_view name;
  const char* icu_name;
  std::span<const Correction> corrections;
};

constexpr SingleByteEncoding kEncodings[] = {
    {"IBM866", "ibm-866_P100-1995", {}},
    {"ISO-8859-2", "ISO-8859-2", {}},
    {"ISO-8859-3", "ISO-8859-3", {}},
    {"ISO-8859-4", "ISO-8859-4", {}},
    {"ISO-8859-5", "ISO-8859-5", {}},
    {"ISO-8859-6", "ISO-8859-6", {}},
    {"ISO-8859-7", "ISO-8859-7", {}},
    {"ISO-8859-8", "ISO-8859-8", {}},
    {"ISO-8859-8-I", "ISO-8859-8", {}},
    {"ISO-8859-10", "ISO-8859-10", {}},
    {"ISO-8859-13", "ISO-8859-13", {}},
    {"ISO-8859-14", "ISO-8859-14", {}},
    {"ISO-8859-15", "ISO-8859-15", {}},
    {"ISO-8859-16", "ISO-8859-1", kIso8859_16},
    {"KOI8-R", "KOI8-R", {}},
    {"KOI8-U", "KOI8-U", kKoi8U},
    {"macintosh", "macos-0_2-10.2", {}},
    {"windows-874", "windows-874-2000", kWindows874},
    {"windows-1250", "windows-1250", {}},
    {"windows-1251", "windows-1251", {}},
    {"windows-1252", "windows-1252", kWindows1252},
    {"windows-1253", "windows-1253", kWindows1253},
    {"windows-1254", "windows-1254", {}},
    {"windows-1255", "windows-1255", kWindows1255},
    {"windows-1256", "windows-1256", {}},
    {"windows-1257", "windows-1257", {}},
    {"windows-1258", "windows-1258", {}},
    {"x-mac-cyrillic", "macos-7_3-10.2", {}},
};
constexpr size_t kEncodingCount = std::size(kEncodings);

// The UTF-8 form of the character of each byte from 0x80 to 0xFF (U+FFFD where there is none).
struct Utf8Char {
  // Three bytes are enough because no character here lies above U+FFFF: ICU results longer than
  // one UTF-16 unit are dropped, and the corrections are all smaller.
  std::array<char, 3> bytes;
  uint8_t size;
};
using Table = std::array<Utf8Char, 128>;

// What ICU's converter decodes each high byte to; 0 where it reports an error.
std::array<char32_t, 128> read_icu_mapping(const char* icu_name) {
  // Starts as all zeros, so a byte that is skipped below counts as having no character.
  std::array<char32_t, 128> code_points{};
  UErrorCode status = U_ZERO_ERROR;
  UConverter* converter = ucnv_open(icu_name, &status);
  // If ICU lacks the converter, the table has only the corrected characters and U+FFFD elsewhere.
  if (U_FAILURE(status)) return code_points;
  // The default callback would substitute a character for an unmapped byte. With STOP the byte
  // gives an error, which can be told apart from a real mapping.
  ucnv_setToUCallBack(converter, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  for (size_t i = 0; i < code_points.size(); ++i) {
    const char byte = static_cast<char>(0x80 + i);
    UChar unit[2];
    // An error from the previous byte would make the next ICU call return at once, so the status
    // is cleared for each byte.
    status = U_ZERO_ERROR;
    ucnv_resetToUnicode(converter);
    const int32_t length = ucnv_toUChars(converter, unit, 2, &byte, 1, &status);
    if (U_SUCCESS(status) && length == 1) code_points[i] = unit[0];
  }
  ucnv_close(converter);
  return code_points;
}

Table build_table(const SingleByteEncoding& encoding) {
  std::array<char32_t, 128> code_points = read_icu_mapping(encoding.icu_name);
  // Runs after the ICU mapping so that corrections win. For ISO-8859-16, byte A4 is entry 0xA4 -
  // 0x80 = 36, and U+20AC replaces what ISO-8859-1 has there.
  for (const Correction& correction : encoding.corrections) {
    code_points[correction.byte - 0x80] = correction.code_point;
  }
  Table table;
  for (size_t i = 0; i < table.size(); ++i) {
    const UChar32 c = code_points[i] == 0 ? 0xFFFD : static_cast<UChar32>(code_points[i]);
    uint8_t length = 0;
    // The macro checks no bounds and advances `length` by the bytes it writes: U+20AC is stored as
    // E2 82 AC with size 3, U+0081 as C2 81 with size 2.
    U8_APPEND_UNSAFE(table[i].bytes.data(), length, c);
    table[i].size = length;
  }
  return table;
}

const Table& table_for(size_t index) {
  // One flag per encoding: threads that need the same table wait for a single build, while other
  // encodings are not held up. The arrays are static, so the returned reference stays valid after
  // the call.
  static std::array<std::once_flag, kEncodingCount> built;
  static std::array<Table, kEncodingCount> tables;
  std::call_once(built[index], [index] { tables[index] = build_table(kEncodings[index]); });
  return tables[index];
}

const SingleByteEncoding* find(std::string_view name) {
  // The result points into kEncodings itself, not to a copy, which lets decode_single_byte compute
  // the index by subtraction.
  const auto* it = std::ranges::find(kEncodings, name, &SingleByteEncoding::name);
  return it == std::end(kEncodings) ? nullptr : it;
}

}  // namespace

bool is_single_byte(std::string_view encoding) { return find(encoding) != nullptr; }

std::string decode_single_byte(std::string_view bytes, std::string_view encoding) {
  const SingleByteEncoding* found = find(encoding);
  // An unknown name returns the bytes as they are, which need not be valid UTF-8. decode asks
  // is_single_byte first and so does not get here.
  if (found == nullptr) return std::string(bytes);
  const Table& table = table_for(static_cast<size_t>(found - kEncodings));

  std::string out;
  out.reserve(bytes.size());
  // Alternates between an ASCII run copied whole and a run of table lookups; either may be empty,
  // but not both. For 63 61 66 E9 in windows-1252, "caf" is copied, then entry 0x69 adds C3 A9.
  while (!bytes.empty()) {
    const size_t ascii = ascii_prefix_length(bytes);
    out.append(bytes.substr(0, ascii));
    bytes.remove_prefix(ascii);
    for (; !bytes.empty() && static_cast<unsigned char>(bytes.front()) >= 0x80; bytes.remove_prefix(1)) {
      const Utf8Char& c = table[static_cast<unsigned char>(bytes.front()) - 0x80];
      out.append(c.bytes.data(), c.size);
    }
  }
  return out;
}

}  // namespace quillet::encoding
