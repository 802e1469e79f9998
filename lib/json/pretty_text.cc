#include "json/pretty_text.h"

#include <simdjson.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include "json/characters.h"
#include "json/locate.h"
#include "json/number.h"
#include "json/pieces.h"
#include "json/pretty_layout.h"

// Why a printer of our own besides simdjson: an answer of many small objects spends most of its
// time per value, not per byte. Debian's simdjson runs its On-Demand front end on the portable
// kernel, and its tree takes about four times the input for such answers; reading the text once
// and printing as it goes measured three to five times faster than either (bench/json_output.py).

namespace quillet::json {
namespace {

// The four hex digits of a \u escape at `p`, if there are four before `end`.
std::optional<uint32_t> read_hex4(const char* p, const char* end) {
  if (end - p < 4) return std::nullopt;
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = hex_value(p[i]);
    if (digit < 0) return std::nullopt;
    value = value << 4 | static_cast<uint32_t>(digit);
  }
  return value;
}

// A code point as the writer prints it: UTF-8, or an escape for the few that need one.
char* put_code_point(char* p, uint32_t code_point) {
  if (code_point < 0x80) {
    const auto byte = static_cast<unsigned char>(code_point);
    if (layout::kNeedsEscape[byte]) return layout::escape(p, byte);
    *p++ = static_cast<char>(byte);
  } else if (code_point < 0x800) {
    *p++ = static_cast<char>(0xC0 | code_point >> 6);
    *p++ = static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    *p++ = static_cast<char>(0xE0 | code_point >> 12);
    *p++ = static_cast<char>(0x80 | (code_point >> 6 & 0x3F));
    *p++ = static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    *p++ = static_cast<char>(0xF0 | code_point >> 18);
    *p++ = static_cast<char>(0x80 | (code_point >> 12 & 0x3F));
    *p++ = static_cast<char>(0x80 | (code_point >> 6 & 0x3F));
    *p++ = static_cast<char>(0x80 | (code_point & 0x3F));
  }
  return p;
}

// Reads the text, in one of two passes: the first checks the whole document and plans the
// objects whose keys are out of order; the second prints. Every read returns false when the text
// is not what this printer takes.
template <bool Print>
class TextPass {
 public:
  // The checking pass writes the plan, the printing pass reads it.
  using Plan = std::conditional_t<Print, const TextPlan, TextPlan>;

  // With `arrival` (checking only), the text is read as it arrives.
  TextPass(std::string_view text, Pieces* out, Plan* plan, Arrival* arrival = nullptr)
      : begin_(text.data()),
        p_(begin_),
        end_(arrival ? begin_ : begin_ + text.size()),
        final_end_(begin_ + text.size()),
        validated_(begin_),
        out_(out),
        plan_(plan),
        arrival_(arrival),
        keys_(static_cast<size_t>(max_depth) + 1) {
    if constexpr (Print) members_.resize(static_cast<size_t>(max_depth) + 1);
  }

  bool document() {
    skip_space();
    if (p_ == end_ || (*p_ != '{' && *p_ != '[')) return false;
    if (!value(0)) return false;
    skip_space();
    return p_ == final_end_;
  }

  // Reading as the text arrives: whether what arrived is valid UTF-8, checked piece by piece.
  bool arrived_as_utf8() {
    validate(final_end_);
    return utf8_;
  }

 private:
  struct Member {
    std::string_view key;
    const char* after_key;
  };

  // Reading as the text arrives, every token starts with this much of the text in, or all of it:
  // only strings are read past it, waiting for more.
  static constexpr size_t kWindow = size_t{64} << 10;

  static bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
  void skip_space() {
    if constexpr (!Print) {
      if (arrival_ && static_cast<size_t>(end_ - p_) < kWindow && end_ != final_end_) wait_for(kWindow);
    }
    while (p_ != end_ && is_space(*p_)) ++p_;
  }

  // Waits until `ahead` bytes from the reading position have arrived, all of the text has, or no
  // more will.
  void wait_for(size_t ahead) {
    const size_t wanted = std::min(offset(p_) + ahead, offset(final_end_));
    size_t have = offset(end_);
    while (have < wanted) {
      const size_t now = arrival_->wait_beyond(have);
      if (now == have) break;
      have = now;
    }
    end_ = begin_ + have;
    validate(end_);
  }

  // For a string read up to what has arrived: waits for any more. False when none will come.
  bool more() {
    if constexpr (Print) {
      return false;
    } else {
      if (!arrival_ || end_ == final_end_) return false;
      const size_t have = offset(end_);
      const size_t now = arrival_->wait_beyond(have);
      end_ = begin_ + now;
      validate(end_);
      return now > have;
    }
  }

  // Checks the UTF-8 that arrived up to `until`, except a character that may still be cut there.
  void validate(const char* until) {
    if (!arrival_) return;
    if (until != final_end_) {
      // Back over up to three continuation bytes and the byte they follow; valid UTF-8 has no more.
      for (int i = 0; i < 4 && until > validated_; ++i) {
        --until;
        if ((static_cast<unsigned char>(*until) & 0xC0) != 0x80) break;
      }
    }
    if (until <= validated_) return;
    utf8_ = utf8_ && simdjson::validate_utf8(validated_, static_cast<size_t>(until - validated_));
    validated_ = until;
  }

  // The first byte from `from` on that needs an escape in a string, or the end.
  const char* scan(const char* from) {
    while (true) {
      const char* special = from + layout::clean_prefix(rest(from));
      if (special != end_ || !more()) return special;
      from = special;
    }
  }
  std::string_view rest(const char* from) const { return {from, static_cast<size_t>(end_ - from)}; }
  size_t offset(const char* p) const { return static_cast<size_t>(p - begin_); }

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

  bool object(size_t depth) {
    if (depth >= static_cast<size_t>(max_depth)) return false;
    const char* open = p_;
    ++p_;
    skip_space();
    if (p_ == end_) return false;
    if (*p_ == '}') {
      ++p_;
      put("{}");
      return true;
    }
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
      if (*p_ != '"' || !read_key(key)) return false;
      if constexpr (!Print) {
        if (mark != '{' && !before(previous, key)) in_order = false;
        previous = key;
      }
      if (!member(mark, depth, key)) return false;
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

  // Printing only: the members of an object out of order, printed from the text in order of
  // their keys, the last of equal keys kept.
  bool reordered_object(const TextPlan::Object& object, size_t depth) {
    // One vector per depth, made up front: a member's value never moves its object's vector.
    std::vector<Member>& members = members_[depth];
    members.clear();
    for (size_t i = 0; i < object.keys; ++i) {
      const char* quote = begin_ + plan_->keys[object.first_key + i];
      const auto* after = static_cast<const char*>(std::memchr(quote + 1, '"', static_cast<size_t>(end_ - quote - 1)));
      members.push_back({std::string_view(quote + 1, static_cast<size_t>(after - quote - 1)), after + 1});
    }
    layout::sort_members(members);
    char mark = '{';
    for (const Member& m : members) {
      p_ = m.after_key;
      if (!member(mark, depth, m.key)) return false;
      mark = ',';
    }
    p_ = begin_ + object.end;
    close(depth, '}');
    return true;
  }

  // One member, from just after its key: the key, printed with the mark before it, then the value.
  bool member(char mark, size_t depth, std::string_view key) {
    if constexpr (Print) {
      char* p = out_->room(layout::kOpening + 1 + std::max<size_t>(key.size(), 16) + 3);
      p = layout::opening(p, mark, depth + 1);
      *p++ = '"';
      p = copy(p, key.data(), key.size());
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
    if (depth >= static_cast<size_t>(max_depth)) return false;
    ++p_;
    skip_space();
    if (p_ == end_) return false;
    if (*p_ == ']') {
      ++p_;
      put("[]");
      return true;
    }
    char mark = '[';
    while (true) {
      if constexpr (Print) out_->advance(layout::opening(out_->room(layout::kOpening), mark, depth + 1));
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
    if constexpr (Print) out_->advance(layout::closing(out_->room(layout::kOpening), depth, bracket));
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

  // A key without escapes, which is its own text and prints as it stands.
  bool read_key(std::string_view& key) {
    const char* start = p_ + 1;
    const char* special = scan(start);
    if (special == end_ || *special != '"') return false;
    key = std::string_view(start, static_cast<size_t>(special - start));
    p_ = special + 1;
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

  // A string with escapes. Its printed form is never longer than its text: every escape prints
  // as itself, as something shorter, or as the bytes of one character.
  bool escaped_string(const char* start, const char* special) {
    const char* end = special;
    while (*end != '"') {
      // A control character must be escaped in the text.
      if (*end != '\\') return false;
      while (end_ - end < 2) {
        if (!more()) return false;
      }
      end = scan(end + 2);
      if (end == end_) return false;
    }
    char* p = nullptr;
    if constexpr (Print) {
      p = out_->room(static_cast<size_t>(end - start) + 2);
      *p++ = '"';
    }
    const char* s = start;
    while (true) {
      const size_t clean = layout::clean_prefix(std::string_view(s, static_cast<size_t>(end - s)));
      if constexpr (Print) {
        std::memcpy(p, s, clean);
        p += clean;
      }
      s += clean;
      if (s == end) break;
      // Only backslashes are left between the quotation marks.
      const char escaped = s[1];
      s += 2;
      switch (escaped) {
        case '"':
        case '\\':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          if constexpr (Print) {
            *p++ = '\\';
            *p++ = escaped;
          }
          break;
        case '/':
          if constexpr (Print) *p++ = '/';
          break;
        case 'u': {
          auto code_point = read_hex4(s, end);
          if (!code_point) return false;
          s += 4;
          if (*code_point >= 0xDC00 && *code_point <= 0xDFFF) return false;
          if (*code_point >= 0xD800 && *code_point <= 0xDBFF) {
            if (end - s < 6 || s[0] != '\\' || s[1] != 'u') return false;
            auto low = read_hex4(s + 2, end);
            if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
            s += 6;
            *code_point = 0x10000 + ((*code_point - 0xD800) << 10) + (*low - 0xDC00);
          }
          if constexpr (Print) p = put_code_point(p, *code_point);
          break;
        }
        default:
          return false;
      }
    }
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
      if (!exponent && token.size() <= 300) return true;
      if (integer) return read_number(token).has_value();
      double value = 0;
      auto [stop, error] = std::from_chars(start, q, value);
      // Beyond the range of a double either way: the reader's report says which.
      return error == std::errc() && stop == q;
    } else if (integer) {
      // Up to 18 digits fit either way and print as they stand; "-0" is the integer zero.
      if (digits <= (negative ? 18u : 19u)) {
        if (token.size() == 2 && token[0] == '-' && token[1] == '0') {
          put("0");
        } else {
          out_->advance(copy(out_->room(token.size() + 16), token.data(), token.size()));
        }
        return true;
      }
      auto number = read_number(token);
      if (!number) return false;
      char* p = out_->room(layout::kMaxDouble);
      switch (number->kind) {
        case Number::Kind::unsigned_integer: p = std::to_chars(p, p + 24, number->unsigned_value).ptr; break;
        case Number::Kind::negative_integer: p = std::to_chars(p, p + 24, number->negative_value).ptr; break;
        case Number::Kind::floating: p = layout::floating(p, number->floating_value); break;
      }
      out_->advance(p);
      return true;
    } else {
      if (!exponent && prints_as_written(token)) {
        out_->advance(copy(out_->room(token.size() + 16), token.data(), token.size()));
        return true;
      }
      double value = 0;
      if (std::from_chars(start, q, value).ec != std::errc()) return false;
      out_->advance(layout::floating(out_->room(layout::kMaxDouble), value));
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
  const char* end_;  // of what has arrived
  const char* final_end_;
  const char* validated_;
  bool utf8_ = true;
  Pieces* out_;
  Plan* plan_;
  Arrival* arrival_;
  std::vector<std::vector<size_t>> keys_;
  std::vector<std::vector<Member>> members_;
};

}  // namespace

std::optional<TextPlan> check_text(std::string_view text, Arrival* arrival) {
  if (!arrival && !simdjson::validate_utf8(text.data(), text.size())) return std::nullopt;
  TextPlan plan;
  TextPass<false> pass(text, nullptr, &plan, arrival);
  if (!pass.document() || !pass.arrived_as_utf8()) return std::nullopt;
  // Nested objects close first; printing looks them up by where they open. Without nesting they
  // are in order already.
  auto by_opening = [](const TextPlan::Object& a, const TextPlan::Object& b) { return a.open < b.open; };
  if (!std::is_sorted(plan.objects.begin(), plan.objects.end(), by_opening)) {
    std::sort(plan.objects.begin(), plan.objects.end(), by_opening);
  }
  return plan;
}

std::expected<bool, Error> print_from_text(std::string& json, const Sink& write, const PrintOptions& options) {
  if (!options.from_text) return false;
  const CheckedText* checked = options.checked;
  std::optional<TextPlan> plan;
  if (checked == nullptr || checked->data != json.data() || checked->size != json.size()) {
    plan = check_text(json);
    if (!plan) return false;
  }
  Pieces out(write, options.chunk_size);
  const bool printed = TextPass<true>(json, &out, plan ? &*plan : &checked->plan).document();
  if (!out.flush()) return std::unexpected(std::move(out).failure());
  // Both passes read the same text the same way.
  if (!printed) return std::unexpected(Error::message("the JSON printer read the same text two ways"));
  std::string().swap(json);
  return true;
}

}  // namespace quillet::json
