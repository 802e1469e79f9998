/*
 * Gathers the edits that rewrite IN lists on the spot, one statement at a time. statement_begin
 * empties the buffers, list_closed fills them as each list ends, and take hands them over, so take
 * must run before the next statement begins or its results are lost.
 */
#include "rewrite/in_place_lists.h"

#include <algorithm>
#include <optional>

#include "rewrite/profile.h"

namespace quillet::rewrite {

// options and forms are kept by reference and must outlive this object.
InPlaceLists::InPlaceLists(std::string_view sql, const Options& options,
                           const std::vector<std::pair<Rule, ListForm>>& forms)
    : sql_(sql),
      options_(options),
      forms_(forms),
      profile_(profile_for(options.dialect)),
      threshold_(in_list_threshold(options.min_in_list_items)) {}

void InPlaceLists::statement_begin(const Token&, bool) {
  edits_.clear();
  applied_.clear();
  reports_.clear();
}

ItemsWanted InPlaceLists::list_open(const ListOpen&) { return ItemsWanted::Kept; }

void InPlaceLists::list_closed(ListClosed& list) {
  const ListOpen& open = list.open;
  const ListSummary& summary = list.summary;
  const size_t key = open.list_begin;
  if (!list.scanned) {
    // An unscanned list has no items to offer, so every rule reports it, but only from the
    // threshold up.
    if (summary.items >= threshold_) {
      for (const auto& form : forms_) {
        reports_.push_back({key,
                            {std::string(rule_name(form.first)), "the list holds items that are not plain literals",
                             open.where.line, open.where.column}});
      }
    }
    return;
  }
  if (summary.items < threshold_ || !summary.all_literal) return;
  std::optional<std::string_view> column;
  // ClickHouse's GLOBAL matters only for a subquery: over literals it is plain IN.
  if (open.left) column = sql_.substr(open.left->begin, open.left->end - open.left->begin);
  // In the rules' order (ranges first: what they leave is a short list that no other form
  // needs to take); the first that takes the list writes it.
  for (const auto& [rule, form] : forms_) {
    auto text = form({summary, list.items, column, open.negated, profile_, options_});
    if (!text) {
      // A refusal does not end the search: a list can be reported for one rule and still be
      // rewritten by a later one.
      reports_.push_back({key, {std::string(rule_name(rule)), std::move(text.error()), open.where.line,
                                open.where.column}});
      continue;
    }
    // Starts at the left side because the new text names the column itself.
    edits_.push_back({open.left->begin, summary.end, std::move(*text)});
    Applied applied;
    applied.rule = rule_name(rule);
    applied.items = summary.items;
    applied.line = open.where.line;
    applied.column = open.where.column;
    applied_.push_back(std::move(applied));
    list.taken = true;
    return;
  }
}

std::vector<TextEdit> InPlaceLists::take(Result& out) {
  for (auto& applied : applied_) out.applied.push_back(std::move(applied));
  applied_.clear();
  // Stable, so that several reports on one list stay in the rules' order.
  std::stable_sort(reports_.begin(), reports_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& report : reports_) out.skipped.push_back(std::move(report.second));
  reports_.clear();
  return std::move(edits_);
}

}  // namespace quillet::rewrite
