/*
 * Finds the first fault in a JSON text by recursive descent. One cursor moves forward through the
 * text, and each reading method picks up where the last one left it. A method returns nothing on
 * success or a Fault, which its callers hand straight up, so the first fault ends the scan. Number
 * range and UTF-8 validity are left to read_number and is_valid_utf8, and the final offset is
 * turned into a ReadError by error_at.
 */
#include "json/locate.h"

#include <algorithm>
#include <cstdint>

#include "json/characters.h"
#include "json/number.h"
#include "text/unicode.h"

namespace quillet::json {
namespace {

struct Fault {
  // Points at a string literal, so the fault stays usable after the temporary Scanner is gone.
  const char* reason;
  size_t offset;  // bytes read when the fault was found
};

using Step = std::optional<Fault>;

// A fault found on a byte that was only looked at counts that byte as read, as does a fault
// found on a byte that was consumed; at the end of the input the position is the end.
class Scanner {
 public:
  explicit Scanner(std::string_view json) : s_(json) {}

  Step document() {
    if (auto fault = value()) return fault;
    // For "1 2" the cursor stops on the "2" at index 2, and the reported offset is 3.
    if (skip_white_space()) return at_next("trailing characters");
    return std::nullopt;
  }

 private:
  bool at_end() const { return i_ >= s_.size(); }

  // Skips white space; true when a byte follows.
  bool skip_white_space() {
    while (!at_end() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\t' || s_[i_] == '\r')) ++i_;
    return !at_end();
  }

  // For a byte not yet consumed; `here` is for one already stepped over. In "[1 2]" the missing
  // comma is noticed at index 3, giving offset 4.
  Fault at_next(const char* reason) const { return {reason, std::min(s_.size(), i_ + 1)}; }
  Fault here(const char* reason) const { return {reason, i_}; }

  // The first byte decides what follows. Numbers are entered with the cursor still on that byte,
  // since the whole token is needed later; literals and strings are entered just past it.
  Step value() {
    if (!skip_white_space()) return at_next("EOF while parsing a value");
    switch (s_[i_]) {
      case 'n': ++i_; return literal("ull");
      case 't': ++i_; return literal("rue");
      case 'f': ++i_; return literal("alse");
      case '-': return number();
      case '"': ++i_; return string();
      case '[': return nested(&Scanner::array);
      case '{': return nested(&Scanner::object);
      default:
        if (is_digit(s_[i_])) return number();
        return at_next("expected value");
    }
  }

  Step nested(Step (Scanner::*read)()) {
    // Tested before the bracket is consumed: 128 open levels pass and the 129th bracket is the
    // fault. This also bounds the recursion of value, array and object.
    if (depth_ == max_depth) return at_next("recursion limit exceeded");
    ++depth_;
    ++i_;
    Step fault = (this->*read)();
    --depth_;
    return fault;
  }

  Step literal(std::string_view rest) {
    for (char expected : rest) {
      if (at_end()) return here("EOF while parsing a value");
      // Steps past the byte before comparing, so a mismatch is counted as read: "nux" stops at
      // offset 3. What follows a complete literal is left to the caller, so "nullx" gives trailing
      // characters.
      if (s_[i_++] != expected) return here("expected ident");
    }
    return std::nullopt;
  }

  Step number() {
    const size_t start = i_;
    if (s_[i_] == '-') ++i_;
    if (at_end()) return here("EOF while parsing a value");
    const char first = s_[i_++];
    if (first == '0') {
      // A leading zero must stand alone: "01" faults at offset 2.
      if (!at_end() && is_digit(s_[i_])) return at_next("invalid number");
    } else if (is_digit(first)) {
      while (!at_end() && is_digit(s_[i_])) ++i_;
    } else {
      return here("invalid number");
    }
    if (!at_end() && s_[i_] == '.') {
      ++i_;
      if (at_end()) return at_next("EOF while parsing a value");
      if (!is_digit(s_[i_])) return at_next("invalid number");
      while (!at_end() && is_digit(s_[i_])) ++i_;
    }
    if (!at_end() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (!at_end() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (at_end()) return here("EOF while parsing a value");
      // The test itself consumes the first exponent digit; the loop below takes the rest.
      if (!is_digit(s_[i_++])) return here("invalid number");
      while (!at_end() && is_digit(s_[i_])) ++i_;
    }
    // By now the token is well formed, as read_number requires. "1e999" is refused here, while
    // "1e-999" becomes zero and passes.
    if (!read_number(s_.substr(start, i_ - start))) return here("number out of range");
    return std::nullopt;
  }

  // After the opening quotation mark.
  Step string() {
    const size_t start = i_;
    while (true) {
      if (at_end()) return here("EOF while parsing a string");
      // Unsigned, so that bytes from 0x80 up are not taken for negative values and caught by the
      // control character test.
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        // Encoding is judged once the closing quotation mark is found, over the text between the
        // marks. A bad escape or control character in the same string is therefore reported first,
        // and an encoding fault is placed after the closing mark, not at the bad byte.
        if (!is_valid_utf8(s_.substr(start, i_ - 1 - start))) return here("invalid unicode code point");
        return std::nullopt;
      }
      ++i_;
      if (c == '\\') {
        // Consumes the escaped character too, so an escaped quotation mark does not end the
        // string.
        if (auto fault = escape()) return fault;
      } else if (c < 0x20) {
        return here("control character (\\u0000-\\u001F) found while parsing a string");
      }
    }
  }

  // After the backslash.
  Step escape() {
    if (at_end()) return here("EOF while parsing a string");
    switch (s_[i_++]) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        return std::nullopt;
      case 'u':
        break;
      default:
        return here("invalid escape");
    }
    uint32_t unit = 0;
    if (auto fault = hex_escape(unit)) return fault;
    // A trailing surrogate that comes first gets the same reason as a leading one left unpaired.
    if (unit >= 0xDC00 && unit <= 0xDFFF) return here("lone leading surrogate in hex escape");
    if (unit < 0xD800 || unit > 0xDBFF) return std::nullopt;
    // A leading surrogate must be followed at once by the escape of a trailing one.
    for (char expected : {'\\', 'u'}) {
      if (at_end()) return here("EOF while parsing a string");
      if (s_[i_++] != expected) return here("unexpected end of hex escape");
    }
    if (auto fault = hex_escape(unit)) return fault;
    if (unit < 0xDC00 || unit > 0xDFFF) return here("lone leading surrogate in hex escape");
    return std::nullopt;
  }

  Step hex_escape(uint32_t& unit) {
    if (s_.size() - i_ < 4) {
      i_ = s_.size();
      return here("EOF while parsing a string");
    }
    unit = 0;
    for (int k = 0; k < 4; ++k) {
      const int digit = hex_value(s_[i_++]);
      if (digit < 0) return here("invalid escape");
      unit = unit * 16 + static_cast<uint32_t>(digit);
    }
    return std::nullopt;
  }

  // After "[".
  Step array() {
    if (!skip_white_space()) return at_next("EOF while parsing a list");
    if (s_[i_] == ']') {
      ++i_;
      return std::nullopt;
    }
    while (true) {
      if (auto fault = value()) return fault;
      if (!skip_white_space()) return at_next("EOF while parsing a list");
      if (s_[i_] == ']') {
        ++i_;
        return std::nullopt;
      }
      if (s_[i_] != ',') return at_next("expected `,` or `]`");
      ++i_;
      if (!skip_white_space()) return at_next("EOF while parsing a value");
      // Caught before value() would call it an expected value: "[1,]" faults at offset 4.
      if (s_[i_] == ']') return at_next("trailing comma");
    }
  }

  // After "{".
  Step object() {
    if (!skip_white_space()) return at_next("EOF while parsing an object");
    if (s_[i_] == '}') {
      ++i_;
      return std::nullopt;
    }
    if (s_[i_] != '"') return at_next("key must be a string");
    while (true) {
      // Both ways into the loop have checked that the cursor is on a quotation mark; string()
      // starts after it.
      ++i_;
      if (auto fault = string()) return fault;
      if (!skip_white_space()) return at_next("EOF while parsing an object");
      if (s_[i_] != ':') return at_next("expected `:`");
      ++i_;
      if (auto fault = value()) return fault;
      if (!skip_white_space()) return at_next("EOF while parsing an object");
      if (s_[i_] == '}') {
        ++i_;
        return std::nullopt;
      }
      if (s_[i_] != ',') return at_next("expected `,` or `}`");
      ++i_;
      if (!skip_white_space()) return at_next("EOF while parsing a value");
      if (s_[i_] == '}') return at_next("trailing comma");
      if (s_[i_] != '"') return at_next("key must be a string");
    }
  }

  std::string_view s_;
  size_t i_ = 0;
  int depth_ = 0;
};

}  // namespace

std::optional<ReadError> locate_syntax_error(std::string_view json) {
  const Step fault = Scanner(json).document();
  if (!fault) return std::nullopt;
  return error_at(json, fault->offset, fault->reason);
}

}  // namespace quillet::json
