/*
 * Builds the request path of one destination by percent-encoding its id byte by byte, then
 * refusing a result that could not stand as a segment.
 */
#include "commands/clickhouse_path.h"

#include "url/percent_encode.h"

namespace quillet {
namespace {

bool ends_segment_or_escapes(char c) { return c == '/' || c == '\\' || c == '%'; }

}  // namespace

Outcome<std::string> destination_path(std::string_view id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string segment;
  segment.reserve(id.size());
  for (const char c : id) {
    // Plain char may be signed; without the cast a byte such as 0xC3 could index kHex with a
    // negative number.
    const auto byte = static_cast<unsigned char>(c);
    // The path set holds the controls (tab and line breaks included), space, "?" and "#".
    if (url::in_encode_set(byte, url::EncodeSet::kPath) || ends_segment_or_escapes(c)) {
      segment += '%';
      // High four bits first: "/" is 0x2F and becomes "%2F".
      segment += kHex[byte >> 4];
      segment += kHex[byte & 0xf];
    } else {
      segment += c;
    }
  }
  if (segment.empty() || segment == "." || segment == "..") {
    return fail("destination id must not be empty, \".\" or \"..\"");
  }
  std::string path(kDestinationsPath);
  path += '/';
  path += segment;
  return path;
}

}  // namespace quillet
