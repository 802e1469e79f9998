#include "json/pretty.h"

#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "json/locate.h"
#include "system/huge_pages.h"
#include "json/write.h"

namespace quillet::json {
namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

class Printer {
 public:
  explicit Printer(std::string& out) : out_(out) {}

  void value(element e, size_t depth) {
    switch (e.type()) {
      case element_type::OBJECT: object(e.get_object().value_unsafe(), depth); break;
      case element_type::ARRAY: array(e.get_array().value_unsafe(), depth); break;
      case element_type::STRING: append_json_string(out_, e.get_string().value_unsafe()); break;
      case element_type::INT64: integer(e.get_int64().value_unsafe()); break;
      case element_type::UINT64: integer(e.get_uint64().value_unsafe()); break;
      case element_type::DOUBLE: floating(e.get_double().value_unsafe()); break;
      case element_type::BOOL: out_ += e.get_bool().value_unsafe() ? "true" : "false"; break;
      case element_type::NULL_VALUE: out_ += "null"; break;
    }
  }

 private:
  struct Member {
    std::string_view key;
    element value;
  };

  void object(simdjson::dom::object object, size_t depth) {
    if (object.size() == 0) {
      out_ += "{}";
      return;
    }
    // One scratch vector per depth, reused across objects, keeps this allocation-free in steady state.
    if (scratch_.size() <= depth) scratch_.resize(depth + 1);
    auto& members = scratch_[depth];
    members.clear();
    for (auto field : object) members.push_back({field.key, field.value});
    sort_by_key(members);
    // Of equal keys, the last one read wins.
    size_t kept = 0;
    for (size_t i = 0; i < members.size(); ++i) {
      if (i + 1 < members.size() && members[i + 1].key == members[i].key) continue;
      members[kept++] = members[i];
    }
    members.resize(kept);

    // Printing a member may grow scratch_ and move the vectors in it: index afresh every time.
    out_ += "{\n";
    for (size_t i = 0; i < scratch_[depth].size(); ++i) {
      indent(depth + 1);
      append_json_string(out_, scratch_[depth][i].key);
      out_ += ": ";
      value(scratch_[depth][i].value, depth + 1);
      if (i + 1 < scratch_[depth].size()) out_ += ',';
      out_ += '\n';
    }
    indent(depth);
    out_ += '}';
  }

  void array(simdjson::dom::array array, size_t depth) {
    if (array.size() == 0) {
      out_ += "[]";
      return;
    }
    out_ += "[\n";
    bool first = true;
    for (auto item : array) {
      if (!first) out_ += ",\n";
      first = false;
      indent(depth + 1);
      value(item, depth + 1);
    }
    out_ += '\n';
    indent(depth);
    out_ += ']';
  }

  // Stable, so that of equal keys the last one read stays last. Most objects are small, where an
  // insertion sort beats std::stable_sort and its temporary buffer by far.
  static void sort_by_key(std::vector<Member>& members) {
    if (members.size() > 32) {
      std::stable_sort(members.begin(), members.end(),
                       [](const Member& a, const Member& b) { return a.key < b.key; });
      return;
    }
    for (size_t i = 1; i < members.size(); ++i) {
      Member moving = members[i];
      size_t j = i;
      for (; j > 0 && moving.key < members[j - 1].key; --j) members[j] = members[j - 1];
      members[j] = moving;
    }
  }

  void indent(size_t depth) { out_.append(2 * depth, ' '); }

  template <class Integer>
  void integer(Integer n) {
    char buffer[24];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, n);
    out_.append(buffer, end);
  }

  void floating(double d) {
    if (!std::isfinite(d)) {
      out_ += "null";
      return;
    }
    char buffer[32];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, d);
    const std::string_view text(buffer, static_cast<size_t>(end - buffer));
    out_ += text;
    // Keep a double recognisable as one: 2.0 stays "2.0", not "2".
    if (text.find_first_of(".e") == std::string_view::npos) out_ += ".0";
  }

  std::string& out_;
  std::vector<std::vector<Member>> scratch_;
};

bool fits_64_bits(std::string_view digits, bool negative) {
  // Without leading zeros (JSON allows none), length decides all but equal-length cases.
  const std::string_view limit = negative ? "9223372036854775808" : "18446744073709551615";
  if (digits.size() != limit.size()) return digits.size() < limit.size();
  return digits <= limit;
}

// The document with every integer too large for 64 bits turned into a double literal, or
// nothing when it holds no such integer (so the parser's complaint was something else).
std::optional<std::string> widen_big_integers(const std::string& json) {
  std::string out;
  bool changed = false;
  size_t copied = 0;
  for (size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (c == '"') {
      for (++i; i < json.size() && json[i] != '"'; ++i) {
        if (json[i] == '\\') ++i;
      }
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) continue;
    const size_t start = i;
    const bool negative = c == '-';
    if (negative) ++i;
    const size_t digits_start = i;
    while (i < json.size() && json[i] >= '0' && json[i] <= '9') ++i;
    const bool is_integer = i >= json.size() || (json[i] != '.' && json[i] != 'e' && json[i] != 'E');
    const std::string_view digits(json.data() + digits_start, i - digits_start);
    if (is_integer && !digits.empty() && !fits_64_bits(digits, negative)) {
      out.append(json, copied, i - copied);
      out += ".0";
      copied = i;
      changed = true;
    }
    while (i < json.size() && (json[i] == '.' || json[i] == 'e' || json[i] == 'E' || json[i] == '+' ||
                               json[i] == '-' || (json[i] >= '0' && json[i] <= '9'))) {
      ++i;
    }
    (void)start;
    --i;
  }
  if (!changed) return std::nullopt;
  out.append(json, copied);
  return out;
}

ReadError failure(const std::string& json, simdjson::error_code code) {
  if (auto located = locate_syntax_error(json)) return *located;
  return ReadError{simdjson::error_message(code), 0, 0};
}

}  // namespace

std::expected<std::string, ReadError> pretty_sorted(std::string json) {
  // The document lives apart from the parser, so that the parser's index of the input and the
  // input itself can go before the output is built: at most the document and the output are held.
  simdjson::dom::document document;
  simdjson::dom::element root;
  {
    simdjson::dom::parser parser;
    const size_t capacity = std::max<size_t>(json.size(), 64);
    if (parser.allocate(capacity, max_depth) != simdjson::SUCCESS ||
        document.allocate(capacity) != simdjson::SUCCESS) {
      return std::unexpected(ReadError{"out of memory", 0, 0});
    }
    // The tape and string buffer are written once, front to back, during the parse: ask for huge
    // pages before the first touch.
    advise_huge_pages(document.tape.get(), capacity * sizeof(uint64_t));
    // The parser's index of structural characters is written the same way. simdjson keeps it in a
    // member it documents as open for benchmarking; if that ever changes, this line goes.
    advise_huge_pages(parser.implementation->structural_indexes.get(), capacity * sizeof(uint32_t));
    advise_huge_pages(document.string_buf.get(), capacity + capacity / 2);
    auto parsed = parser.parse_into_document(document, json);
    if (parsed.error() == simdjson::NUMBER_ERROR) {
      if (auto widened = widen_big_integers(json)) parsed = parser.parse_into_document(document, *widened);
    }
    if (parsed.error()) return std::unexpected(failure(json, parsed.error()));
    root = parsed.value_unsafe();
  }
  const size_t input_size = json.size();
  std::string().swap(json);

  std::string out;
  out.reserve(std::max<size_t>(128, input_size + input_size / 2));
  advise_huge_pages(out.data(), out.capacity());
  Printer(out).value(root, 0);
  return out;
}

}  // namespace quillet::json
