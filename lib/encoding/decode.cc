/*
 * Turns bytes in a named encoding into UTF-8 text. decode_body settles the encoding first, from a
 * byte order mark or else from the content type, and passes the remaining bytes to decode. That
 * resolves the name as a label and picks one route: the UTF-8 checker, a fixed result, arithmetic,
 * the single-byte tables or an ICU converter. Bad input turns into U+FFFD on the way and is not
 * reported, and UTF-8 is the fallback wherever a name or converter cannot be found.
 */
#include "encoding/decode.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/utf8.h>

#include <array>
#include <memory>

#include "encoding/ascii.h"
#include "encoding/content_type.h"
#include "encoding/label.h"
#include "encoding/single_byte.h"

namespace quillet::encoding {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Copies valid runs whole and puts one U+FFFD in place of each maximal invalid subsequence.
std::string decode_utf8(std::string_view bytes) {
  std::string out;
  // Exact for valid input. A bad byte can grow from one byte to three, in which case the string
  // reallocates.
  out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const auto n = static_cast<int64_t>(bytes.size());
  // End of the input already dealt with; the bytes from here to i are valid but not yet copied.
  int64_t copied = 0;
  for (int64_t i = 0; i < n;) {
    if (p[i] < 0x80) {
      // The loop advances here only because a run that starts with an ASCII byte has a length of
      // at least 1.
      i += static_cast<int64_t>(ascii_prefix_length(bytes.substr(static_cast<size_t>(i))));
      continue;
    }
    const int64_t start = i;
    UChar32 c;
    // Moves i past the whole character or, on error, past the maximal invalid part, and makes c
    // negative. For F0 9F 98 61, i goes from 0 to 3, so one U+FFFD is written and the 61 is read
    // afresh.
    U8_NEXT(p, i, n, c);
    if (c < 0) {
      // The pending run has to go out before the replacement to keep the order. In 61 80 62, start
      // is 1: "a" is copied, U+FFFD follows, copied becomes 2, and the append after the loop adds
      // "b".
      out.append(bytes.data() + copied, static_cast<size_t>(start - copied));
      out += kReplacement;
      copied = i;
    }
  }
  out.append(bytes.data() + copied, static_cast<size_t>(n - copied));
  return out;
}

std::string decode_x_user_defined(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char byte : bytes) {
    const auto value = static_cast<unsigned char>(byte);
    if (value < 0x80) {
      out += byte;
    } else {
      // U+F780 to U+F7FF.
      out += '\xEF';
      // The second byte carries bit 6 of the value and the third its low six bits: 0x80 gives EF
      // 9E 80 (U+F780) and 0xC0 gives EF 9F 80 (U+F7C0).
      out += static_cast<char>(value < 0xC0 ? 0x9E : 0x9F);
      out += static_cast<char>(0x80 | (value & 0x3F));
    }
  }
  return out;
}

// ICU's converter name for each encoding that ICU decodes as the WHATWG Encoding Standard does,
// or nearly so for the East Asian ones.
const char* icu_converter_name(std::string_view encoding) {
  struct Entry {
    std::string_view encoding;
    const char* icu_name;
  };
  static constexpr Entry kEntries[] = {
      {"UTF-16BE", "UTF-16BE"},
      {"UTF-16LE", "UTF-16LE"},
      // The GBK decoder is the gb18030 decoder.
      {"GBK", "gb18030"},
      {"gb18030", "gb18030"},
      {"Big5", "ibm-1375_P100-2008"},  // Big5-HKSCS
      {"EUC-JP", "euc-jp-2007"},
      {"ISO-2022-JP", "ISO_2022,locale=ja,version=0"},
      {"Shift_JIS", "windows-31j"},
      {"EUC-KR", "windows-949-2000"},
  };
  // The comparison is exact, so the caller must pass a canonical name, not a label in some other
  // case.
  for (const Entry& entry : kEntries) {
    if (entry.encoding == encoding) return entry.icu_name;
  }
  return nullptr;
}

// ICU substitutes U+001A for some converters; the Standard always wants U+FFFD.
void substitute_replacement_character(const void*, UConverterToUnicodeArgs* args, const char*,
                                      int32_t, UConverterCallbackReason reason,
                                      UErrorCode* status) {
  // Higher reasons are reset, close and clone notices, not bad input, and must write nothing.
  if (reason > UCNV_IRREGULAR) return;
  static constexpr UChar kReplacementCharacter = 0xFFFD;
  *status = U_ZERO_ERROR;
  // The status arrives holding the conversion error. Unless it is cleared first, this write does
  // nothing and the conversion stops.
  ucnv_cbToUWriteUChars(args, &kReplacementCharacter, 1, 0, status);
}

// Closes the converter on each way out of the function that holds it, including the early return
// when only one of two converters opened.
struct ConverterCloser {
  void operator()(UConverter* converter) const { ucnv_close(converter); }
};
using Converter = std::unique_ptr<UConverter, ConverterCloser>;

Converter open_converter(const char* name) {
  UErrorCode status = U_ZERO_ERROR;
  Converter converter(ucnv_open(name, &status));
  if (U_FAILURE(status)) return nullptr;
  return converter;
}

// Converts straight to UTF-8 through ICU's small pivot buffer, so no UTF-16 copy of the
// whole body is made.
std::string decode_with_icu(std::string_view bytes, const char* icu_name) {
  Converter source = open_converter(icu_name);
  Converter target = open_converter("UTF-8");
  // A converter missing from the ICU data leads to UTF-8 decoding, not to a failure.
  if (!source || !target) return decode_utf8(bytes);
  UErrorCode status = U_ZERO_ERROR;
  ucnv_setToUCallBack(source.get(), substitute_replacement_character, nullptr, nullptr, nullptr,
                      &status);

  // A first guess of one and a half times the input. The extra 16 keeps the size above zero for
  // empty input, so doubling it always makes room.
  std::string out(bytes.size() + bytes.size() / 2 + 16, '\0');
  char* out_next = out.data();
  const char* in_next = bytes.data();
  std::array<UChar, 1024> pivot;
  // Both pointers must survive from one call to the next: they mark UTF-16 units already read from
  // the input but not yet written when the output filled up.
  UChar* pivot_source = pivot.data();
  UChar* pivot_target = pivot.data();
  bool reset = true;
  while (true) {
    // ICU functions return at once when the status already holds a failure, so the overflow of the
    // last round has to be cleared.
    status = U_ZERO_ERROR;
    // All input is supplied at once, hence flush: a sequence cut off at the end is treated as
    // malformed instead of waiting for more bytes.
    ucnv_convertEx(target.get(), source.get(), &out_next, out.data() + out.size(), &in_next,
                   bytes.data() + bytes.size(), pivot.data(), &pivot_source, &pivot_target,
                   pivot.data() + pivot.size(), reset, /*flush=*/true, &status);
    // Another reset would lose the converters' state and the units waiting in the pivot buffer.
    reset = false;
    if (status != U_BUFFER_OVERFLOW_ERROR) break;
    // Resizing may move the buffer, so the position is kept as an offset and turned back into a
    // pointer afterwards.
    const auto used = static_cast<size_t>(out_next - out.data());
    out.resize(out.size() * 2);
    out_next = out.data() + used;
  }
  out.resize(static_cast<size_t>(out_next - out.data()));
  return out;
}

struct Sniffed {
  std::string_view encoding;
  size_t bom_size;
};

std::optional<Sniffed> sniff_byte_order_mark(std::string_view body) {
  // The three marks start with different bytes, so the order of the tests is free. A partial mark
  // such as EF BB matches none and stays in the text.
  if (body.starts_with("\xEF\xBB\xBF")) return Sniffed{"UTF-8", 3};
  if (body.starts_with("\xFE\xFF")) return Sniffed{"UTF-16BE", 2};
  if (body.starts_with("\xFF\xFE")) return Sniffed{"UTF-16LE", 2};
  return std::nullopt;
}

}  // namespace

std::string decode(std::string_view bytes, std::string_view encoding) {
  const std::string_view name = encoding_for_label(encoding).value_or("UTF-8");
  if (name == "UTF-8") return decode_utf8(bytes);
  // The whole input, whatever its length, becomes a single U+FFFD; only empty input stays empty.
  if (name == "replacement") return bytes.empty() ? std::string() : std::string(kReplacement);
  if (name == "x-user-defined") return decode_x_user_defined(bytes);
  if (is_single_byte(name)) return decode_single_byte(bytes, name);
  if (const char* icu_name = icu_converter_name(name)) return decode_with_icu(bytes, icu_name);
  return decode_utf8(bytes);
}

std::string decode_body(std::string_view body, std::optional<std::string_view> content_type) {
  if (const std::optional<Sniffed> sniffed = sniff_byte_order_mark(body)) {
    // Only the first mark is cut off; a second one directly after it is decoded as U+FEFF.
    return decode(body.substr(sniffed->bom_size), sniffed->encoding);
  }
  std::optional<std::string_view> encoding;
  std::optional<std::string> charset;
  if (content_type) charset = charset_of_content_type(*content_type);
  // A header without a charset and a charset with an unknown label both leave `encoding` unset,
  // which selects UTF-8 below.
  if (charset) encoding = encoding_for_label(*charset);
  return decode(body, encoding.value_or("UTF-8"));
}

}  // namespace quillet::encoding
