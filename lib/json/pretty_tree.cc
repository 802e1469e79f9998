#include "json/pretty_tree.h"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "json/locate.h"
#include "json/pieces.h"
#include "json/pretty_layout.h"
#include "system/huge_pages.h"

namespace quillet::json {
namespace {

using layout::clean_prefix;
using layout::escape;
using layout::opening;
using simdjson::dom::element;
using simdjson::dom::element_type;

class TreePrinter {
 public:
  explicit TreePrinter(Pieces* out) : out_(out) {}

  // False once the sink has failed.
  bool value(element e, size_t depth) {
    switch (e.type()) {
      case element_type::OBJECT: return object(e.get_object().value_unsafe(), depth);
      case element_type::ARRAY: return array(e.get_array().value_unsafe(), depth);
      case element_type::STRING: string(e.get_string().value_unsafe()); break;
      case element_type::INT64: integer(e.get_int64().value_unsafe()); break;
      case element_type::UINT64: integer(e.get_uint64().value_unsafe()); break;
      case element_type::DOUBLE:
        out_->advance(layout::floating(out_->room(layout::kMaxDouble), e.get_double().value_unsafe()));
        break;
      case element_type::BOOL: out_->put(e.get_bool().value_unsafe() ? "true" : "false"); break;
      case element_type::NULL_VALUE: out_->put("null"); break;
    }
    return true;
  }

 private:
  struct Member {
    std::string_view key;
    element value;
  };

  bool object(simdjson::dom::object object, size_t depth) {
    if (object.size() == 0) {
      out_->put("{}");
      return true;
    }
    // One vector per depth, reused across objects: no allocation once the widest object is seen.
    if (members_.size() <= depth) members_.resize(depth + 1);
    auto& members = members_[depth];
    members.clear();
    bool in_order = true;
    for (auto field : object) {
      if (in_order && !members.empty() && !(members.back().key < field.key)) in_order = false;
      members.push_back({field.key, field.value});
    }
    if (!in_order) layout::sort_members(members);

    // Printing a member may grow members_ and move the vectors in it: index afresh every time.
    for (size_t i = 0; i < members_[depth].size(); ++i) {
      const Member& member = members_[depth][i];
      if (member.key.size() <= kShortString) {
        char* p = out_->room(layout::kOpening + max_escaped(member.key.size()) + 2);
        p = opening(p, i == 0 ? '{' : ',', depth + 1);
        p = escaped(p, member.key);
        *p++ = ':';
        *p++ = ' ';
        out_->advance(p);
      } else {
        out_->put(i == 0 ? std::string_view("{\n") : std::string_view(",\n"));
        indent(depth + 1);
        string(member.key);
        out_->put(": ");
      }
      if (!value(member.value, depth + 1) || !out_->flush_some()) return false;
    }
    out_->advance(layout::closing(out_->room(layout::kOpening), depth, '}'));
    return true;
  }

  bool array(simdjson::dom::array array, size_t depth) {
    bool first = true;
    for (element item : array) {
      out_->advance(opening(out_->room(layout::kOpening), first ? '[' : ',', depth + 1));
      first = false;
      if (!value(item, depth + 1) || !out_->flush_some()) return false;
    }
    if (first) {
      out_->put("[]");
    } else {
      out_->advance(layout::closing(out_->room(layout::kOpening), depth, ']'));
    }
    return true;
  }

  // Most strings are short: those are escaped into room taken once for the longest outcome.
  static constexpr size_t kShortString = 4096;
  static constexpr size_t max_escaped(size_t size) { return 6 * size + 2; }

  static char* escaped(char* p, std::string_view text) {
    *p++ = '"';
    while (true) {
      const size_t clean = clean_prefix(text);
      std::memcpy(p, text.data(), clean);
      p += clean;
      if (clean == text.size()) break;
      p = escape(p, static_cast<unsigned char>(text[clean]));
      text.remove_prefix(clean + 1);
    }
    *p++ = '"';
    return p;
  }

  void indent(size_t depth) { out_->put(std::string_view(layout::kSpaces.data(), 2 * depth)); }

  // As append_json_string writes it, straight into the output.
  void string(std::string_view text) {
    if (text.size() <= kShortString) {
      out_->advance(escaped(out_->room(max_escaped(text.size())), text));
      return;
    }
    // A long one, such as a script, goes in runs that need no escape, which may outgrow a piece.
    out_->put('"');
    while (true) {
      const size_t clean = clean_prefix(text);
      out_->put(text.substr(0, clean));
      if (clean == text.size()) break;
      out_->advance(escape(out_->room(6), static_cast<unsigned char>(text[clean])));
      text.remove_prefix(clean + 1);
    }
    out_->put('"');
  }

  template <class Integer>
  void integer(Integer n) {
    char* p = out_->room(24);
    out_->advance(std::to_chars(p, p + 24, n).ptr);
  }

  Pieces* out_;
  std::vector<std::vector<Member>> members_;
};

// Memory the tree takes beyond the input and the text of its strings, per structural character:
// the parser's index of them (4 bytes) and the tree itself (8 bytes a word, at most one word a
// structural on average: a number takes two but is followed by a comma, which takes none). An
// answer of many small objects measures about 9.
constexpr double kBytesPerStructural = 12;

// The bytes the strings can take in the tree: a string ends before the next structural character
// after its opening quotation mark, and the tree stores its text with 5 bytes besides.
size_t string_bound(const uint8_t* input, const uint32_t* structurals, size_t count) {
  size_t bytes = 0;
  for (size_t i = 0; i + 1 < count; ++i) {
    if (input[structurals[i]] == '"') bytes += structurals[i + 1] - structurals[i] + 5;
  }
  return bytes;
}

}  // namespace

std::expected<bool, Error> print_through_tree(std::string& json, const Sink& write, const PrintOptions& options) {
  const size_t size = json.size();
  const double limit = options.memory_limit * static_cast<double>(size);
  if (limit < static_cast<double>(size)) return false;
  // The tree lives apart from the parser, so that the parser's index and the input can go before
  // printing starts.
  simdjson::dom::document document;
  {
    simdjson::dom::parser parser;
    const size_t capacity = std::max<size_t>(size, 64);
    if (parser.allocate(capacity, max_depth) != simdjson::SUCCESS) return false;
    // simdjson's parser runs its two stages as members of the implementation it keeps, documented
    // as open for benchmarking (this pins the simdjson of the distribution; if that ever changes,
    // parse whole instead). Between the stages the index tells how large the tree will be, and a
    // tree that would not fit is never built.
    auto& stages = *parser.implementation;
    advise_huge_pages(stages.structural_indexes.get(), capacity * sizeof(uint32_t));
    const auto* input = reinterpret_cast<const uint8_t*>(json.data());
    if (stages.stage1(input, size, simdjson::stage1_mode::regular) != simdjson::SUCCESS) return false;
    const size_t structurals = stages.n_structural_indexes;
    double estimate = static_cast<double>(size) + kBytesPerStructural * static_cast<double>(structurals);
    if (estimate > limit) return false;
    estimate += static_cast<double>(string_bound(input, stages.structural_indexes.get(), structurals));
    if (estimate > limit) return false;

    if (document.allocate(capacity) != simdjson::SUCCESS) return false;
    // The tree and its strings are written once, front to back: ask for huge pages before the
    // first touch.
    advise_huge_pages(document.tape.get(), capacity * sizeof(uint64_t));
    advise_huge_pages(document.string_buf.get(), capacity + capacity / 2);
    // Integers beyond 64 bits and nesting too deep end here too: the walk in place takes them.
    if (stages.stage2(document) != simdjson::SUCCESS) return false;
  }
  std::string().swap(json);

  Pieces out(write, options.chunk_size);
  if (!TreePrinter(&out).value(document.root(), 0) || !out.flush()) return std::unexpected(std::move(out).failure());
  return true;
}

}  // namespace quillet::json
