#include "json/pretty.h"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "json/characters.h"
#include "json/escapes.h"
#include "json/locate.h"
#include "json/number.h"
#include "json/pieces.h"
#include "json/write.h"
#include "system/huge_pages.h"

// Why a printer of our own besides simdjson: an answer of many small objects spends most of its
// time per value, not per byte. Reading the text once to check it and once to print it measured
// faster than simdjson's tree and its On-Demand front end on every shape of answer
// (bench/json_output.py), and needs no tree, which takes about four times the answer.

namespace quillet::json {
namespace {

// What checking a text leaves for printing it: the objects whose keys are out of order, repeat or
// have escapes, by where they open, and where the keys of each start. The printer prints their
// members from the text in order of their keys, so no printed text waits to be reordered.
struct TextPlan {
  struct Object {
    size_t open;       // offset of "{"
    size_t end;        // offset just after "}"
    size_t first_key;  // index of its first key in `keys`
    size_t keys;
  };
  // Huge pages: an answer of small objects out of order has millions of them, and faulting in
  // fresh memory 4 KiB at a time took longer than reading the answer.
  std::vector<Object, HugePageAllocator<Object>> objects;  // ascending by `open`
  std::vector<size_t, HugePageAllocator<size_t>> keys;     // offsets of the keys' opening quotation marks
};

// Indentation is copied from here: two spaces a level, for every level the reader admits.
constexpr size_t kMaxIndent = 2 * (static_cast<size_t>(max_depth) + 1);
constexpr std::array<char, kMaxIndent> kSpaces = [] {
  std::array<char, kMaxIndent> spaces{};
  spaces.fill(' ');
  return spaces;
}();

// Room to take for an opening or a closing: indentation is written sixteen bytes at a time, which
// may write up to fifteen spaces past its end.
constexpr size_t kOpening = 2 + kMaxIndent + 16;

char* indent(char* p, size_t depth) {
  static_assert(kSpaces.size() >= 16);
  for (size_t i = 0; i < 2 * depth; i += 16) std::memcpy(p + i, kSpaces.data(), 16);
  return p + 2 * depth;
}

// `mark` ("{", "[" or ","), a line feed and the indentation of `depth`: room for kOpening.
char* opening(char* p, char mark, size_t depth) {
  *p++ = mark;
  *p++ = '\n';
  return indent(p, depth);
}

// A line feed, the indentation of `depth` and the closing bracket: room for kOpening.
char* closing(char* p, size_t depth, char bracket) {
  *p++ = '\n';
  p = indent(p, depth);
  *p++ = bracket;
  return p;
}

// Puts members (anything with a `key`) in ascending order of their keys, stable, keeping only
// the last of equal keys. Most objects are small, where an insertion sort beats std::stable_sort
// and its temporary buffer by far.
template <class Member>
void sort_members(std::vector<Member>& members) {
  if (members.size() > 32) {
    std::stable_sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.key < b.key; });
  } else {
    for (size_t i = 1; i < members.size(); ++i) {
      const Member moving = members[i];
      size_t j = i;
      for (; j > 0 && moving.key < members[j - 1].key; --j) members[j] = members[j - 1];
      members[j] = moving;
    }
  }
  size_t kept = 0;
  for (size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i + 1].key == members[i].key) continue;
    members[kept++] = members[i];
  }
  members.resize(kept);
}

// Reads the text, in one of two passes: the first checks the whole document and plans the
// objects whose keys must be put in order; the second prints. Every read returns false when the
// text is not one JSON document (or, printing, when the sink has failed).
template <bool Print>
class TextPass {
 public:
  // The checking pass writes the plan, the printing pass reads it.
  using Plan = std::conditional_t<Print, const TextPlan, TextPlan>;

  TextPass(std::string_view text, Pieces* out, Plan* plan)
      : begin_(text.data()),
        p_(begin_),
        end_(begin_ + text.size()),
        out_(out),
        plan_(plan),
        keys_(static_cast<size_t>(max_depth) + 1) {
    if constexpr (Print) {
      members_.resize(static_cast<size_t>(max_depth) + 1);
      decoded_.resize(static_cast<size_t>(max_depth) + 1);
    }
  }

  bool document() {
    skip_space();
    if (!value(0)) return false;
    skip_space();
    return p_ == end_;
  }

 private:
  struct Member {
    std::string_view key;      // its bytes, for ordering
    std::string_view written;  // as written between its quotation marks
    const char* after_key = nullptr;
    // Where the bytes of an escaped key lie in the buffer of its depth.
    size_t decoded_at = std::string::npos;
    size_t decoded_size = 0;
    bool escaped() const { return decoded_at != std::string::npos; }
  };

  static bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
  void skip_space() {
    while (p_ != end_ && is_space(*p_)) ++p_;
  }

  // The first byte from `from` on that needs an escape in a string, or the end.
  const char* scan(const char* from) const { return from + clean_prefix(rest(from)); }
  std::string_view rest(const char* from) const { return {from, static_cast<size_t>(end_ - from)}; }
  size_t offset(const char* p) const { return static_cast<size_t>(p - begin_); }

  // From the first byte of a string that needs an escape, when it is not the closing quotation
  // mark: that mark, or nothing when a control character comes first or the text ends.
  const char* escaped_end(const char* special) const {
    const char* end = special;
    while (*end != '"') {
      // A control character must be escaped in the text.
      if (*end != '\\' || end_ - end < 2) return nullptr;
      end = scan(end + 2);
      if (end == end_) return nullptr;
    }
    return end;
  }

  void put(std::string_view bytes) {
    if constexpr (Print) out_->put(bytes);
  }

  // Most values are scalars: they are read inline, and only a container costs a call.
  [[gnu::always_inline]] bool value(size_t depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
      case '[': return container(depth);
      case '"': return string();
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }

  [[gnu::noinline]] bool container(size_t depth) { return *p_ == '{' ? object(depth) : array(depth); }

  // Copies a short run with one wide move when the input has room to read that far: the output
  // needs room for 16 bytes however short the run.
  char* copy(char* p, const char* from, size_t size) const {
    if (size <= 16 && end_ - from >= 16) {
      std::memcpy(p, from, 16);
    } else {
      std::memcpy(p, from, size);
    }
    return p + size;
  }

  // Past the opening bracket of a container and the white space after it; an empty container is
  // read and printed whole. False when it nests too deep or the text ends.
  bool open_container(size_t depth, char bracket, bool& empty) {
    if (depth >= static_cast<size_t>(max_depth)) return false;
    ++p_;
    skip_space();
    if (p_ == end_) return false;
    empty = *p_ == bracket;
    if (empty) {
      ++p_;
      put(bracket == '}' ? "{}" : "[]");
    }
    return true;
  }

  bool object(size_t depth) {
    const char* open = p_;
    bool empty = false;
    if (!open_container(depth, '}', empty)) return false;
    if (empty) return true;
    if constexpr (Print) {
      if (auto planned = planned_object(open)) return reordered_object(**planned, depth);
    }
    // Key offsets, kept by depth so that nested objects reuse the vectors.
    std::vector<size_t>& keys = keys_[depth];
    if constexpr (!Print) keys.clear();
    std::string_view previous;
    bool in_order = true;
    char mark = '{';
    while (true) {
      if constexpr (!Print) keys.push_back(offset(p_));
      std::string_view key;
      bool escaped = false;
      if (*p_ != '"' || !read_key(key, escaped)) return false;
      if constexpr (!Print) {
        // An escaped key is ordered by its bytes, which the printing pass works out.
        if (escaped || (mark != '{' && !before(previous, key))) in_order = false;
        previous = key;
      }
      if (!member(mark, depth, key, escaped)) return false;
      if (!next(mark, '}')) return false;
      if (mark == '}') break;
    }
    if constexpr (!Print) {
      if (!in_order) {
        plan_->objects.push_back({offset(open), offset(p_), plan_->keys.size(), keys.size()});
        plan_->keys.insert(plan_->keys.end(), keys.begin(), keys.end());
      }
    }
    close(depth, '}');
    return true;
  }

  // Keys mostly differ in their first byte.
  static bool before(std::string_view a, std::string_view b) {
    if (!a.empty() && !b.empty() && a[0] != b[0]) return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
    return a < b;
  }

  // Printing only: the plan for the object opening at `open`, if it has one.
  std::optional<const TextPlan::Object*> planned_object(const char* open) const {
    if (plan_->objects.empty()) return std::nullopt;
    const size_t at = offset(open);
    auto found = std::lower_bound(plan_->objects.begin(), plan_->objects.end(), at,
                                  [](const TextPlan::Object& object, size_t where) { return object.open < where; });
    if (found == plan_->objects.end() || found->open != at) return std::nullopt;
    return &*found;
  }

  // Printing only: the members of a planned object, printed from the text in order of their
  // keys, the last of equal keys kept.
  bool reordered_object(const TextPlan::Object& object, size_t depth) {
    // One vector and one buffer of escaped keys' bytes per depth, made up front: a member's value
    // never moves its object's.
    std::vector<Member>& members = members_[depth];
    std::string& decoded = decoded_[depth];
    members.clear();
    decoded.clear();
    for (size_t i = 0; i < object.keys; ++i) {
      const char* start = begin_ + plan_->keys[object.first_key + i] + 1;
      const char* end = scan(start);
      Member m;
      if (*end != '"') {
        end = escaped_end(end);
        if (end == nullptr) return false;
        // Its bytes go to `decoded`, which may still move: `key` is set once all are in.
        m.decoded_at = decoded.size();
        decoded.resize(m.decoded_at + static_cast<size_t>(end - start));
        char* p = decoded.data() + m.decoded_at;
        if (!resolve<Resolve::bytes>(start, end, p)) return false;
        decoded.resize(static_cast<size_t>(p - decoded.data()));
        m.decoded_size = decoded.size() - m.decoded_at;
      }
      m.written = std::string_view(start, static_cast<size_t>(end - start));
      m.key = m.written;
      m.after_key = end + 1;
      members.push_back(m);
    }
    for (Member& m : members) {
      if (m.escaped()) m.key = std::string_view(decoded).substr(m.decoded_at, m.decoded_size);
    }
    sort_members(members);
    char mark = '{';
    for (const Member& m : members) {
      p_ = m.after_key;
      if (!member(mark, depth, m.written, m.escaped())) return false;
      mark = ',';
    }
    p_ = begin_ + object.end;
    close(depth, '}');
    return true;
  }

  // One member, from just after its key: the key, printed with the mark before it, then the value.
  bool member(char mark, size_t depth, std::string_view key, bool escaped) {
    if constexpr (Print) {
      char* p = out_->room(kOpening + 1 + std::max<size_t>(key.size(), 16) + 3);
      p = opening(p, mark, depth + 1);
      *p++ = '"';
      if (escaped) {
        if (!resolve<Resolve::printed>(key.data(), key.data() + key.size(), p)) return false;
      } else {
        p = copy(p, key.data(), key.size());
      }
      std::memcpy(p, "\": ", 3);
      out_->advance(p + 3);
    }
    skip_space();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    skip_space();
    if (!value(depth + 1)) return false;
    if constexpr (Print) {
      if (!out_->flush_some()) return false;
    }
    return true;
  }

  bool array(size_t depth) {
    bool empty = false;
    if (!open_container(depth, ']', empty)) return false;
    if (empty) return true;
    char mark = '[';
    while (true) {
      if constexpr (Print) out_->advance(opening(out_->room(kOpening), mark, depth + 1));
      if (!value(depth + 1)) return false;
      if constexpr (Print) {
        if (!out_->flush_some()) return false;
      }
      if (!next(mark, ']')) return false;
      if (mark == ']') break;
    }
    close(depth, ']');
    return true;
  }

  void close(size_t depth, char bracket) {
    if constexpr (Print) out_->advance(closing(out_->room(kOpening), depth, bracket));
  }

  // After a member or an element: a comma and the start of the next (`mark` becomes ','), or the
  // closing bracket (`mark` becomes it).
  bool next(char& mark, char bracket) {
    skip_space();
    if (p_ == end_) return false;
    if (*p_ == bracket) {
      ++p_;
      mark = bracket;
      return true;
    }
    if (*p_ != ',') return false;
    ++p_;
    skip_space();
    mark = ',';
    return p_ != end_;
  }

  // A key as written between its quotation marks; `escaped` when it has escapes (checked, when
  // checking). Most keys have none and are their own bytes.
  bool read_key(std::string_view& key, bool& escaped) {
    const char* start = p_ + 1;
    const char* end = scan(start);
    if (end == end_) return false;
    escaped = *end != '"';
    if (escaped) {
      const char* special = end;
      end = escaped_end(special);
      if (end == nullptr) return false;
      if constexpr (!Print) {
        char* unused = nullptr;
        if (!resolve<Resolve::check>(special, end, unused)) return false;
      }
    }
    key = std::string_view(start, static_cast<size_t>(end - start));
    p_ = end + 1;
    return true;
  }

  bool string() {
    const char* start = p_ + 1;
    const char* special = scan(start);
    if (special == end_) return false;
    if (*special != '"') return escaped_string(start, special);
    const size_t clean = static_cast<size_t>(special - start);
    if constexpr (Print) {
      char* p = out_->room(1 + std::max<size_t>(clean, 16) + 1);
      *p++ = '"';
      p = copy(p, start, clean);
      *p++ = '"';
      out_->advance(p);
    }
    p_ = special + 1;
    return true;
  }

  // A string with escapes, from its first byte that needs one.
  bool escaped_string(const char* start, const char* special) {
    const char* end = escaped_end(special);
    if (end == nullptr) return false;
    char* p = nullptr;
    if constexpr (Print) {
      p = out_->room(static_cast<size_t>(end - start) + 2);
      *p++ = '"';
      std::memcpy(p, start, static_cast<size_t>(special - start));
      p += special - start;
    }
    if (!resolve<Print ? Resolve::printed : Resolve::check>(special, end, p)) return false;
    if constexpr (Print) {
      *p++ = '"';
      out_->advance(p);
    }
    p_ = end + 1;
    return true;
  }

  // Past the digits from `q` on, eight at a time: where a number ends is then found without a
  // branch per digit.
  const char* skip_digits(const char* q) const {
    constexpr uint64_t highs = 0x8080808080808080;
    for (; end_ - q >= 8; q += 8) {
      uint64_t v;
      std::memcpy(&v, q, 8);
      // A digit becomes 0 to 9; adding 0x76 carries anything larger into the high bit, and a carry
      // out of a byte only disturbs the bytes after one already marked.
      const uint64_t t = v ^ 0x3030303030303030;
      const uint64_t marks = ((t + 0x7676767676767676) | t) & highs;
      if (marks != 0) return q + std::countr_zero(marks) / 8;
    }
    while (q != end_ && is_digit(*q)) ++q;
    return q;
  }

  bool number() {
    const char* start = p_;
    const char* q = p_;
    const bool negative = *q == '-';
    if (negative) ++q;
    if (q == end_ || !is_digit(*q)) return false;
    if (*q == '0') {
      ++q;
    } else {
      q = skip_digits(q);
    }
    const size_t digits = static_cast<size_t>(q - start) - (negative ? 1 : 0);
    bool integer = true;
    bool exponent = false;
    if (q != end_ && *q == '.') {
      integer = false;
      ++q;
      if (q == end_ || !is_digit(*q)) return false;
      q = skip_digits(q);
    }
    if (q != end_ && (*q == 'e' || *q == 'E')) {
      integer = false;
      exponent = true;
      ++q;
      if (q != end_ && (*q == '+' || *q == '-')) ++q;
      if (q == end_ || !is_digit(*q)) return false;
      q = skip_digits(q);
    }
    const std::string_view token(start, static_cast<size_t>(q - start));
    p_ = q;
    if constexpr (!Print) {
      // Without an exponent, 300 characters cannot leave the range of a double either way.
      return (!exponent && token.size() <= 300) || read_number(token).has_value();
    } else if (integer && digits <= (negative ? 18u : 19u)) {
      // Up to 18 digits fit either way and print as they stand; "-0" is the integer zero.
      if (token.size() == 2 && token[0] == '-' && token[1] == '0') {
        put("0");
      } else {
        out_->advance(copy(out_->room(token.size() + 16), token.data(), token.size()));
      }
      return true;
    } else if (!integer && !exponent && prints_as_written(token)) {
      out_->advance(copy(out_->room(token.size() + 16), token.data(), token.size()));
      return true;
    } else {
      const auto number = read_number(token);
      if (!number) return false;
      char* p = out_->room(kMaxDouble);
      switch (number->kind) {
        case Number::Kind::unsigned_integer: p = std::to_chars(p, p + kMaxDouble, number->unsigned_value).ptr; break;
        case Number::Kind::negative_integer: p = std::to_chars(p, p + kMaxDouble, number->negative_value).ptr; break;
        case Number::Kind::floating: p = write_double(p, number->floating_value); break;
      }
      out_->advance(p);
      return true;
    }
  }

  // Whether a decimal without exponent prints as it is written, sparing the conversion both ways.
  // The shortest digits that read back as its double are its own when it has at most 15
  // significant digits (any two such decimals are different doubles) and no trailing zero; the
  // printer writes them in fixed notation unless exponent notation is shorter.
  static bool prints_as_written(std::string_view token) {
    if (token.front() == '-') token.remove_prefix(1);
    if (token.back() == '0') return false;
    size_t significant = token.size() - 1;
    if (token[0] == '0') significant -= token.find_first_not_of('0', 2) - 1;
    if (significant > 15) return false;
    // d.ddde-XX: with an exponent of three digits the fixed form would be over 100 characters.
    const size_t exponent_form = significant + (significant > 1 ? 1 : 0) + 4;
    return token.size() <= exponent_form;
  }

  [[gnu::always_inline]] bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) return false;
    p_ += word.size();
    put(word);
    return true;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  Pieces* out_;
  Plan* plan_;
  std::vector<std::vector<size_t>> keys_;
  std::vector<std::vector<Member>> members_;
  std::vector<std::string> decoded_;
};

// The check before printing: the plan when `text` is one JSON document in valid UTF-8.
std::optional<TextPlan> check_text(std::string_view text) {
  if (!simdjson::validate_utf8(text.data(), text.size())) return std::nullopt;
  TextPlan plan;
  if (!TextPass<false>(text, nullptr, &plan).document()) return std::nullopt;
  // Nested objects close first; printing looks them up by where they open. Without nesting they
  // are in order already.
  auto by_opening = [](const TextPlan::Object& a, const TextPlan::Object& b) { return a.open < b.open; };
  if (!std::is_sorted(plan.objects.begin(), plan.objects.end(), by_opening)) {
    std::sort(plan.objects.begin(), plan.objects.end(), by_opening);
  }
  return plan;
}

}  // namespace

std::expected<void, PrintError> print_pretty_sorted(std::string_view json, const Sink& write, const PrintOptions& options) {
  const std::optional<TextPlan> plan = check_text(json);
  if (!plan) {
    // The check only says whether the text is well formed; the reader's own look says where not.
    if (auto located = locate_syntax_error(json)) return std::unexpected(PrintError(std::move(*located)));
    return std::unexpected(PrintError(Error::message("the JSON printer refused a text the reader takes")));
  }
  Pieces out(write, options.chunk_size);
  const bool printed = TextPass<true>(json, &out, &*plan).document();
  if (!out.flush()) return std::unexpected(PrintError(std::move(out).failure()));
  // Both passes read the same text the same way.
  if (!printed) return std::unexpected(PrintError(Error::message("the JSON printer read the same text two ways")));
  return {};
}

}  // namespace quillet::json
