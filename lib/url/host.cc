/*
 * Turns the host part of a URL into its serialised form or a reason text. parse_host picks the
 * route: brackets mean IPv6, an opaque host is checked and percent-encoded, and the rest is
 * percent-decoded, repaired to valid UTF-8 and mapped to ASCII. If the ASCII result ends in a
 * number, it must parse as IPv4 or the host is refused. Addresses pass through a numeric form and
 * are written afresh, so different spellings of one address give the same text.
 */
#include "url/host.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "text/unicode.h"
#include "url/idna.h"
#include "url/percent_encode.h"
#include "url/reason.h"

namespace quillet::url {
namespace {

using Ipv6 = std::array<uint16_t, 8>;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_digit(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_forbidden_host_code_point(char c) {
  // The length is given because the list starts with a NUL, at which a plain literal would end.
  static constexpr std::string_view kForbidden("\0\t\n\r #/:<>?@[\\]^|", 17);
  return kForbidden.find(c) != std::string_view::npos;
}

// One dot-separated part of an IPv4 address: decimal, "0x" hex or "0" octal. Values past
// 2^32 are clamped there, which every later check rejects in the same way.
std::optional<uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  int radix = 10;
  // A bare "0x" leaves no digits and yields 0. A lone "0" is too short for either prefix and is
  // read as decimal.
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  constexpr uint64_t kClamp = uint64_t{1} << 32;
  uint64_t value = 0;
  for (char c : input) {
    int digit = hex_digit(c);
    // A digit outside the radix fails the whole part: "010" is 8, but "08" is no number.
    if (digit < 0 || digit >= radix) return std::nullopt;
    // Clamping at each step also keeps the product far below the 64-bit limit, however long the
    // part is.
    value = std::min(value * static_cast<uint64_t>(radix) + static_cast<uint64_t>(digit), kClamp);
  }
  return value;
}

std::vector<std::string_view> split_on_dots(std::string_view input) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  // At least one part is pushed even for empty input, so callers may use back(). "1.2." gives "1",
  // "2" and an empty part.
  for (;;) {
    size_t dot = input.find('.', start);
    parts.push_back(input.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// Whether a domain is to be read as an IPv4 address: its last label (a single trailing dot
// aside) is all digits or a valid IPv4 number.
bool ends_in_a_number(std::string_view input) {
  auto parts = split_on_dots(input);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  // "09" is not valid octal but still counts here, so it goes to parse_ipv4 and is rejected there
  // rather than passing as a domain.
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).has_value();
}

std::expected<uint32_t, std::string_view> parse_ipv4(std::string_view input) {
  auto parts = split_on_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::unexpected(kInvalidIpv4);
  std::vector<uint64_t> numbers;
  for (std::string_view part : parts) {
    auto number = parse_ipv4_number(part);
    if (!number) return std::unexpected(kInvalidIpv4);
    numbers.push_back(*number);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::unexpected(kInvalidIpv4);
  // The last part fills all the bytes that the earlier ones leave. With two parts the limit is
  // 2^24, so "1.16777215" passes and "1.16777216" fails.
  if (numbers.back() >= (uint64_t{1} << (8 * (5 - numbers.size()))))
    return std::unexpected(kInvalidIpv4);
  uint64_t address = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<uint32_t>(address);
}

std::string serialise_ipv4(uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xff);
    if (shift > 0) out += '.';
  }
  return out;
}

// Pieces are stored from the front as they are read, and compress remembers the index just after
// "::", which itself counts as one zero piece. Only at the end are the pieces behind it moved to
// the back of the address.
std::expected<Ipv6, std::string_view> parse_ipv6(std::string_view input) {
  Ipv6 address{};
  size_t piece = 0;
  std::optional<size_t> compress;
  size_t p = 0;
  // Looking past the end gives NUL, which is no digit, colon or period, so lookahead needs no
  // bounds check.
  auto at = [&](size_t i) { return i < input.size() ? input[i] : '\0'; };
  auto fail = std::unexpected(kInvalidIpv6);

  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail;
    p += 2;
    compress = ++piece;
  }
  while (p < input.size()) {
    if (piece == 8) return fail;
    if (input[p] == ':') {
      if (compress) return fail;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    size_t length = 0;
    // At most four digits are taken; a fifth is then neither a colon nor a period and fails below.
    while (length < 4 && p < input.size() && hex_digit(input[p]) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_digit(input[p]));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return fail;
      // The digits were read as hex; go back and read them again as decimal.
      p -= length;
      // The dotted form takes two pieces, so at most six may come before it.
      if (piece > 6) return fail;
      int numbers_seen = 0;
      while (p < input.size()) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (input[p] == '.' && numbers_seen < 4)
            ++p;
          else
            return fail;
        }
        if (!is_digit(at(p))) return fail;
        while (is_digit(at(p))) {
          auto number = static_cast<unsigned>(input[p] - '0');
          if (!ipv4_piece)
            ipv4_piece = number;
          else if (*ipv4_piece == 0)
            return fail;
          else
            ipv4_piece = *ipv4_piece * 10 + number;
          if (*ipv4_piece > 255) return fail;
          ++p;
        }
        // Two decimal numbers share one piece: "1.2" gives 1 * 256 + 2, or 0x0102.
        address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return fail;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon at the end has no piece after it. For "1::" the second colon is still ahead
      // here and is taken by the next round.
      if (p == input.size()) return fail;
    } else if (p < input.size()) {
      return fail;
    }
    address[piece++] = static_cast<uint16_t>(value);
  }
  if (compress) {
    // For "::1" piece is 2 and compress is 1, so one swap moves the 1 from index 1 to index 7 and
    // leaves zeros before it.
    size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail;
  }
  return address;
}

std::string serialise_ipv6(const Ipv6& address) {
  // The first longest run of two or more zero pieces is written as "::".
  std::optional<size_t> compress;
  // Starting at 1 means that a single zero piece is not shortened, and the strict comparison below
  // keeps the first of equal runs.
  size_t best = 1;
  for (size_t i = 0; i < 8;) {
    size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j == i ? i + 1 : j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  for (size_t i = 0; i < 8; ++i) {
    if (compress && i == *compress) {
      // Past the first piece, the piece before has already written one of the two colons.
      out += i == 0 ? "::" : ":";
      i += best - 1;
      continue;
    }
    uint16_t piece = address[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned digit = (piece >> shift) & 0xf;
      // Leading zeros are dropped, but the last digit is written regardless, so a zero piece gives
      // "0".
      if (digit != 0 || started || shift == 0) {
        out += kHex[digit];
        started = true;
      }
    }
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

std::expected<std::string, std::string_view> parse_opaque_host(std::string_view input) {
  for (char c : input)
    if (is_forbidden_host_code_point(c)) return std::unexpected(kInvalidDomainCharacter);
  std::string out;
  percent_encode(input, EncodeSet::kC0Control, out);
  return out;
}

}  // namespace

std::expected<std::string, std::string_view> parse_host(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::unexpected(kInvalidIpv6);
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::unexpected(address.error());
    return serialise_ipv6(*address);
  }
  if (is_opaque) return parse_opaque_host(input);

  std::string decoded = percent_decode(input);
  // Decoding can yield any bytes, while to_ascii needs valid UTF-8.
  if (!is_valid_utf8(decoded)) decoded = to_utf8_lossy(decoded);
  auto ascii = to_ascii(decoded, false);
  if (!ascii) return ascii;
  if (ends_in_a_number(*ascii)) {
    auto address = parse_ipv4(*ascii);
    if (!address) return std::unexpected(address.error());
    return serialise_ipv4(*address);
  }
  return ascii;
}

}  // namespace quillet::url
