#include "rewrite/list_forms.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <utility>

#include "rewrite/column_source.h"
#include "rewrite/lexer.h"
#include "rewrite/literal_list.h"
#include "rewrite/profile.h"
#include "rewrite/token_window.h"
#include "rewrite_rules/rules.h"

namespace quillet::rewrite {
namespace {

constexpr std::string_view kCompression = rule_name(Rule::DenseIntegerInListCompression);
constexpr std::string_view kAnyArray = rule_name(Rule::InListToAnyArray);
// Each row tests the ranges one after another. On PostgreSQL 40 ranges of 100,000 ids in all
// read 2,000,000 rows in a seventh of the list's time, and 400 ranges took 1.2 times as long.
constexpr size_t kMaxRanges = 32;
constexpr const char* kNotAColumn =
    "the left side is not a plain column, which the rewritten comparison must name on its own";

// The number of a literal item as written after its sign: a comment or spaces may stand between
// the two, and the number itself holds only digits, a point, an exponent and its sign.
std::string_view number_part(std::string_view item) {
  size_t begin = item.size();
  while (begin > 0) {
    const char c = item[begin - 1];
    const bool part = (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
    if (!part) break;
    --begin;
  }
  auto number = item.substr(begin);
  // "-5" read backwards takes the sign along; "1e-5" keeps the exponent's.
  while (!number.empty() && (number.front() == '+' || number.front() == '-')) number.remove_prefix(1);
  return number;
}

bool is_negative(std::string_view item) { return !item.empty() && item.front() == '-'; }

// The item's integer value; the list is known to hold only integers within 64 bits.
std::optional<int64_t> integer_value(std::string_view item) {
  std::string text = is_negative(item) ? "-" : "";
  text += number_part(item);
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The list as ranges of consecutive values and the values left over, or why not.
// On ClickHouse, `items_per_range` is the least number of items the ranges must stand for each.
std::expected<std::string, std::string> compress(const ListSummary& list, const std::vector<ListItem>& items,
                                                 std::optional<std::string_view> left, bool negated,
                                                 const Profile& profile, const Options& options) {
  if (!left) return std::unexpected(kNotAColumn);
  const std::string_view column = *left;
  if (list.nulls > 0) {
    return std::unexpected(
        "the list holds NULL, which makes NOT IN never true; ranges do not keep that, so such lists stay");
  }
  if (list.strings > 0 || list.decimals > 0 || list.exponents > 0) {
    return std::unexpected("only lists of integers are written as ranges");
  }
  if (list.beyond_int64) return std::unexpected("the list holds integers beyond 64 bits");
  if (negated && profile.ranges_not_in_refusal() != nullptr) return std::unexpected(profile.ranges_not_in_refusal());
  std::vector<int64_t> values;
  values.reserve(items.size());
  for (const auto& item : items) {
    const auto value = integer_value(item.text);
    if (!value) return std::unexpected("the list holds integers beyond 64 bits");
    values.push_back(*value);
  }
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());

  std::vector<std::string> ranges;
  std::string rest;
  auto keep = [&](int64_t value) {
    if (!rest.empty()) rest += ", ";
    rest += std::to_string(value);
  };
  size_t in_ranges = 0;
  for (size_t i = 0; i < values.size();) {
    size_t j = i + 1;
    while (j < values.size() && values[j - 1] != INT64_MAX && values[j] == values[j - 1] + 1) ++j;
    // A run is a range only where that is shorter than its items: how long a run must be for
    // that depends on the column's name and the values' digits, so it is measured, not fixed.
    std::string range = profile.range_test(column, values[i], values[j - 1]);
    size_t as_items = 0;
    for (size_t k = i; k < j; ++k) as_items += std::to_string(values[k]).size() + 2;
    if (range.size() + 4 < as_items) {
      ranges.push_back(std::move(range));
      in_ranges += j - i;
    } else {
      for (size_t k = i; k < j; ++k) keep(values[k]);
    }
    i = j;
  }
  if (ranges.empty()) {
    return std::unexpected("no run of consecutive values is long enough to be shorter as a range");
  }
  if (ranges.size() > kMaxRanges) {
    return std::unexpected("the list makes more than " + std::to_string(kMaxRanges) +
                           " ranges, which each row tests one after another where the list is one hash lookup");
  }
  if (auto refused = profile.ranges_floor_refusal(in_ranges, ranges.size(), options); !refused.empty()) {
    return std::unexpected(std::move(refused));
  }
  std::string tests;
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (i > 0) tests += " OR ";
    tests += ranges[i];
  }
  if (!rest.empty()) {
    tests += " OR ";
    tests += column;
    tests += " IN (";
    tests += rest;
    tests += ')';
  }
  return profile.ranges_expression(tests, negated);
}

// A quoted literal's value as an element of an array literal, in double quotes.
void append_array_element(std::string_view literal, std::string& out) {
  out += '"';
  for (size_t i = 1; i + 1 < literal.size(); ++i) {
    const char c = literal[i];
    if (c == '\'') {
      ++i;  // '' in the literal is one quote
      out += "''";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  out += '"';
}

// `column = ANY(array)` for IN, `column <> ALL(array)` for NOT IN: with NULL among the items
// either is NULL where no item decides it, just as the list was.
std::expected<std::string, std::string> any_array(const ListSummary& list, const std::vector<ListItem>& items,
                                                  std::optional<std::string_view> left, bool negated,
                                                  const Profile& profile) {
  if (profile.array_refusal() != nullptr) return std::unexpected(profile.array_refusal());
  if (!left) return std::unexpected(kNotAColumn);
  const std::string_view column = *left;
  const size_t numbers = list.integers + list.decimals + list.exponents;
  if (list.strings > 0 && numbers > 0) {
    return std::unexpected("the list mixes strings and numbers, which no single array type compares like");
  }
  if (list.strings == 0 && numbers == 0) return std::unexpected("the list holds only NULLs");
  std::string array = "'{";
  bool first = true;
  for (const auto& [item, null] : items) {
    if (!first) array += ',';
    first = false;
    if (null) {
      array += "NULL";
    } else if (list.strings > 0) {
      if (item.front() != '\'') {
        return std::unexpected(
            "the list holds escape, Unicode or dollar-quoted strings, which are kept as written");
      }
      append_array_element(item, array);
    } else {
      if (is_negative(item)) array += '-';
      array += number_part(item);
    }
  }
  array += "}'";
  // A quoted array without a type takes the column's, so each string means what it meant
  // against the column ('01' against an integer is 1, 'ab ' against char(4) is 'ab'). Numbers
  // keep their own type: an integer column compares with bigint, and with numeric once a point,
  // an exponent or 64 bits make the literals numeric.
  if (list.strings == 0) {
    array += list.decimals > 0 || list.exponents > 0 || list.beyond_int64 ? "::numeric[]" : "::bigint[]";
  }
  std::string text = "(";
  text += column;
  text += negated ? " <> ALL(" : " = ANY(";
  text += array;
  text += "))";
  return text;
}

}  // namespace

std::vector<TextEdit> rewrite_lists_in_place(std::string_view sql, const StatementSpan& span, const Options& options,
                                             InPlaceRules rules, Locator& locator, Result& out) {
  std::vector<TextEdit> edits;
  const Profile& profile = profile_for(options.dialect);
  const uint64_t threshold = in_list_threshold(options.min_in_list_items);
  Lexer lexer(sql, options.dialect, span.code_begin, span.end);
  const TokensCounted counted(lexer, out.effort.tokens);
  TokenWindow window;
  LeftColumn left_column;
  // Reports go out in the order of the lists' openings: one that is not all literals is judged
  // at its end, after the lists inside it.
  std::vector<std::pair<size_t, Skipped>> reports;
  auto refuse_all = [&](size_t key, const char* reason, Position where) {
    if (rules.compression) reports.push_back({key, {std::string(kCompression), reason, where.line, where.column}});
    if (rules.any_array) reports.push_back({key, {std::string(kAnyArray), reason, where.line, where.column}});
  };
  // Lists that are not all literals, still open: their tokens are read as the statement's.
  struct OpenList {
    size_t depth;
    uint64_t items;
    size_t key;
    Position where;
  };
  std::vector<OpenList> open;
  size_t depth = 0;
  auto see = [&](const Token& t) {
    window.push(t);
    left_column.see(t);
    if (t.kind == TokenKind::LParen) {
      ++depth;
    } else if (t.kind == TokenKind::RParen && depth > 0) {
      if (!open.empty() && open.back().depth == depth) {
        const OpenList list = open.back();
        open.pop_back();
        if (list.items + 1 >= threshold) {
          refuse_all(list.key, "the list holds items that are not plain literals", list.where);
        }
      }
      --depth;
    } else if (t.kind == TokenKind::Comma && !open.empty() && open.back().depth == depth) {
      ++open.back().items;
    }
  };
  std::vector<ListItem> items;
  Token token;
  while (lexer.next_code(token)) {
    const bool list_start = token.kind == TokenKind::LParen && window.is_word(0, Keyword::In) && !window.is(1, TokenKind::Dot);
    if (!list_start) {
      see(token);
      continue;
    }
    const bool negated = window.is_word(1, Keyword::Not);
    const size_t operator_begin = window.at(negated ? 1 : 0)->begin;
    const std::optional<Span> left = left_column.column();
    const Position where = locator.at(operator_begin);
    const size_t key = token.begin;
    see(token);
    items.clear();
    const auto list = scan_list(lexer, sql, [&](const ListItem& item) { items.push_back(item); });
    if (list.stopped) {
      lexer.seek(list.resume);
      if (!list.subquery) open.push_back({depth, list.items, key, where});
      continue;
    }
    if (!list.closed) break;
    see(Token{TokenKind::RParen, LiteralDetail::None, Keyword::None, list.end - 1, list.end});
    if (list.items < threshold || !list.all_literal) continue;

    auto offer = [&](std::string_view rule, auto&& form) {
      // ClickHouse's GLOBAL matters only for a subquery: over literals it is plain IN.
      std::optional<std::string_view> column;
      if (left) column = sql.substr(left->begin, left->end - left->begin);
      auto text = form(list, items, column, negated, profile);
      if (!text) {
        reports.push_back({key, {std::string(rule), std::move(text.error()), where.line, where.column}});
        return false;
      }
      edits.push_back({left->begin, list.end, std::move(*text)});
      Applied applied;
      applied.rule = rule;
      applied.items = list.items;
      applied.line = where.line;
      applied.column = where.column;
      out.applied.push_back(std::move(applied));
      return true;
    };
    // Ranges first: what they leave is a short list that no other form needs to take.
    auto ranges = [&](const ListSummary& summary, const std::vector<ListItem>& literals,
                      std::optional<std::string_view> column, bool not_in, const Profile& target) {
      return compress(summary, literals, column, not_in, target, options);
    };
    if (!(rules.compression && offer(kCompression, ranges))) {
      if (rules.any_array) offer(kAnyArray, any_array);
    }
  }
  std::stable_sort(reports.begin(), reports.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& report : reports) out.skipped.push_back(std::move(report.second));
  return edits;
}

bool inside_edit(const std::vector<TextEdit>& edits, size_t offset) {
  auto after = std::upper_bound(edits.begin(), edits.end(), offset,
                                [](size_t at, const TextEdit& edit) { return at < edit.begin; });
  if (after == edits.begin()) return false;
  const auto& edit = *(after - 1);
  return offset >= edit.begin && offset < edit.end;
}

void apply_edits(std::string_view sql, size_t from, size_t to, const std::vector<TextEdit>& edits, std::string& out) {
  size_t at = from;
  for (const auto& edit : edits) {
    out += sql.substr(at, edit.begin - at);
    out += edit.text;
    at = edit.end;
  }
  out += sql.substr(at, to - at);
}

}  // namespace quillet::rewrite
