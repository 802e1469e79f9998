#include "rewrite/in_place_lists.h"

#include <algorithm>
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

std::vector<TextEdit> rewrite_lists_in_place(std::string_view sql, const StatementSpan& span, const Options& options,
                                             const std::vector<std::pair<Rule, ListForm>>& forms, Locator& locator,
                                             Result& out) {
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
    for (const auto& form : forms) {
      reports.push_back({key, {std::string(rule_name(form.first)), reason, where.line, where.column}});
    }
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

    auto offer = [&](std::string_view rule, ListForm form) {
      // ClickHouse's GLOBAL matters only for a subquery: over literals it is plain IN.
      std::optional<std::string_view> column;
      if (left) column = sql.substr(left->begin, left->end - left->begin);
      auto text = form({list, items, column, negated, profile, options});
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
    // In the rules' order (ranges first: what they leave is a short list that no other form
    // needs to take); the first that takes the list writes it.
    for (const auto& [rule, form] : forms) {
      if (offer(rule_name(rule), form)) break;
    }
  }
  std::stable_sort(reports.begin(), reports.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& report : reports) out.skipped.push_back(std::move(report.second));
  return edits;
}

}  // namespace quillet::rewrite
