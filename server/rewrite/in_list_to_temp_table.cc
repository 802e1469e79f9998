#include "rewrite/in_list_to_temp_table.h"

#include <algorithm>
#include <utility>

#include "rewrite/literal_list.h"
#include "rewrite/script.h"
#include "rewrite_rules/rules.h"

namespace quillet::rewrite {
namespace {

constexpr std::string_view kRule = rule_name(Rule::InListToTempTable);
constexpr const char* kNotLiteral =
    "the list holds items that are not plain literals (expressions, parameters or typed literals)";

std::string_view text_of(std::string_view sql, Span span) { return sql.substr(span.begin, span.end - span.begin); }

// Why a list that qualifies by size is left alone, or "" with the temporary table's column
// type in `type`.
std::string refusal(const ListSummary& list, bool eligible, const Options& options, const Profile& profile,
                    bool negated, bool conjunct, std::string& type) {
  if (!list.all_literal) return kNotLiteral;
  if (!eligible) {
    return "only SELECT, INSERT, UPDATE and DELETE statements are rewritten: elsewhere the temporary table "
           "would be gone or not allowed when the list is evaluated";
  }
  if (const char* refused = profile.temp_table_refusal(negated)) return refused;
  if (!conjunct) return profile.subplan_refusal();
  if (auto refused = profile.temp_table_floor_refusal(list.items, options); !refused.empty()) return refused;
  auto typed = profile.column_type(list);
  if (!typed) return std::move(typed.error());
  type = std::move(*typed);
  return {};
}

// The statements around the query for one list, its rows already in `fill`. Where the table
// copies its column's type, the CREATE is written once the whole statement shows which table
// it reads.
InListToTempTable::Candidate build_candidate(const Profile& profile, const std::string& name, const std::string& type,
                          ChunkWriter& fill) {
  InListToTempTable::Candidate candidate;
  candidate.setup.push_back(
      {Role::Setup, profile.copies_column_type() ? "" : profile.create_temp_table(name, "v " + type)});
  auto fills = fill.finish();
  candidate.applied.rule = kRule;
  candidate.applied.temp_table = name;
  candidate.applied.statements = fills.size();
  candidate.applied.oversized = fill.oversized();
  for (auto& insert : fills) candidate.setup.push_back({Role::Setup, std::move(insert)});
  if (auto after = profile.after_fill(name); !after.empty()) candidate.setup.push_back({Role::Setup, std::move(after)});
  candidate.cleanup.sql = "DROP TABLE ";
  candidate.cleanup.sql += name;
  return candidate;
}

// What the candidate's statements add to the script form, a terminator after each.
uint64_t script_size(const InListToTempTable::Candidate& candidate) {
  uint64_t size = candidate.cleanup.sql.size() + 2;
  for (const auto& statement : candidate.setup) size += statement.sql.size() + 2;
  return size;
}

}  // namespace

InListToTempTable::InListToTempTable(StatementPass& pass, std::string_view sql, const Options& options,
                                     TempNames& names, bool items_kept)
    : pass_(pass),
      sql_(sql),
      options_(options),
      profile_(profile_for(options.dialect)),
      names_(names),
      items_kept_(items_kept),
      copies_type_(profile_.copies_column_type()),
      // Where IN over a subquery is hashed wherever it stands, a list need not be a conjunct.
      conjuncts_only_(!profile_.subplan_refusal().empty()),
      threshold_(in_list_threshold(options.min_in_list_items)) {}

void InListToTempTable::statement_begin(const Token& first, bool second_reading) {
  eligible_ = may_use_temp_table(first);
  second_ = second_reading;
  if (!second_reading) {
    names_at_start_ = names_.mark();
    known_dropped_.clear();
  }
  candidates_.clear();
  candidates_size_ = 0;
  lists_dropped_ = 0;
  reports_.clear();
  fill_.reset();
  change_ = Change::Kept;
}

ItemsWanted InListToTempTable::list_open(const ListOpen& open) {
  fill_.reset();
  size_at_open_ = candidates_size_;
  // A list the first reading saw dropped takes no room the second time.
  const size_t id = candidates_.size();
  doomed_ = second_ && id < known_dropped_.size() && known_dropped_[id];
  const bool conjunct = !conjuncts_only_ || open.conjunct;
  // The temporary table's rows are written while the list is read, and dropped if it does not
  // qualify: one pass over a list that may hold millions of items.
  fill_while_reading_ = eligible_ && conjunct && profile_.temp_table_refusal(open.negated) == nullptr &&
                        (!copies_type_ || open.left) && !doomed_;
  if (!fill_while_reading_) return ItemsWanted::None;
  return items_kept_ ? ItemsWanted::Kept : ItemsWanted::Streamed;
}

ChunkWriter& InListToTempTable::writer(bool checked) {
  if (!fill_) {
    name_ = names_.peek();
    head_ = "INSERT INTO " + name_ + (checked ? " (v, o) VALUES" : " (v) VALUES");
    fill_.emplace("", head_, "", options_.insert_chunk_size, options_.max_insert_sql_bytes);
    fill_->limit_total(room_ > size_at_open_ ? room_ - size_at_open_ : 0);
  }
  return *fill_;
}

// Where the table copies its column's type, numbers go in twice (see create_copied_table),
// which the first item shows.
void InListToTempTable::list_item(const ListItem& item) {
  if (!copies_type_) {
    writer(false).add(item.text, true);
  } else if (item.text.front() == '\'') {
    writer(false).add(item.text, true);
  } else if (!item.null) {
    // A NULL in a literal list is passed over there, in IN and NOT IN alike.
    writer(true).add_pair(item.text);
  }
}

void InListToTempTable::list_closed(ListClosed& list) {
  const ListOpen& open = list.open;
  const ListSummary& summary = list.summary;
  if (!list.scanned) {
    if (summary.items >= threshold_) {
      reports_.push_back({open.list_begin, {std::string(kRule), kNotLiteral, open.where.line, open.where.column}});
    }
    return;
  }
  if (list.taken || summary.items < threshold_) {
    fill_.reset();
    return;
  }
  const std::optional<Span> left = copies_type_ ? open.left : std::nullopt;
  const bool conjunct = !conjuncts_only_ || open.conjunct;
  std::string type;
  std::string reason = refusal(summary, eligible_, options_, profile_, open.negated, conjunct, type);
  if (reason.empty()) reason = profile_.copied_type_refusal(summary, left.has_value());
  if (!reason.empty()) {
    reports_.push_back({open.list_begin, {std::string(kRule), std::move(reason), open.where.line, open.where.column}});
    fill_.reset();
    return;
  }
  if (items_kept_ && fill_while_reading_) {
    for (const auto& item : list.items) list_item(item);
  }
  if (doomed_) writer(false);
  // A list that qualifies had its literals written, so there is a writer.
  if (!fill_) return;

  names_.take();
  Candidate candidate = build_candidate(profile_, name_, type, *fill_);
  candidate.overflowed = fill_->overflowed();
  fill_.reset();
  candidate.dropped_before = lists_dropped_;
  candidate.key = open.list_begin;
  if (copies_type_) {
    candidate.left = *left;
    candidate.checked_type = profile_.checked_type(type);
  }
  if (const auto before = profile_.before_in_subquery(open.global); !before.empty()) {
    candidate.edits.push_back({open.operator_begin, open.operator_begin, std::string(before)});
  }
  std::string replacement = "(SELECT ";
  replacement += profile_.subquery_value();
  replacement += " FROM ";
  replacement += name_;
  if (!candidate.checked_type.empty()) replacement += " WHERE v = o";
  replacement += ')';
  candidate.edits.push_back({open.list_begin, summary.end, std::move(replacement)});
  candidate.applied.items = summary.items;
  candidate.applied.line = open.where.line;
  candidate.applied.column = open.where.column;
  candidate.size = doomed_ ? 0 : script_size(candidate);
  candidates_size_ += candidate.size;
  candidates_.push_back(std::move(candidate));
  // Added once the list's own parenthesis is closed, at the level of the predicate.
  if (conjuncts_only_) pass_.add_predicate(*this, candidates_.size() - 1);
}

void InListToTempTable::predicates_dropped(std::span<const size_t> ids, size_t at) {
  for (const size_t id : ids) {
    auto& dropped = candidates_[id];
    dropped.dropped = true;
    candidates_size_ -= dropped.size;
    dropped.setup = {};
    ++lists_dropped_;
    reports_.push_back(
        {at, {std::string(kRule), profile_.subplan_refusal(), dropped.applied.line, dropped.applied.column}});
  }
}

void InListToTempTable::statement_end(const StatementSpan& span) {
  fill_.reset();
  if (span.has_data) {
    // Never rewritten: what its reading took back.
    names_.rewind(names_at_start_);
    candidates_.clear();
    reports_.clear();
    change_ = Change::Kept;
    return;
  }
  finish_reading(span);
}

void InListToTempTable::finish_reading(const StatementSpan& span) {
  if (copies_type_) {
    const auto table = pass_.read_table();
    for (auto& candidate : candidates_) {
      if (candidate.dropped) continue;
      if (!table) {
        candidate.dropped = true;
        reports_.push_back({candidate.key, {std::string(kRule), profile_.one_table_refusal(), candidate.applied.line,
                                            candidate.applied.column}});
        continue;
      }
      // The script's size is checked once more as a whole after this.
      candidate.setup.front().sql = profile_.create_copied_table(
          candidate.applied.temp_table, text_of(sql_, candidate.left), candidate.checked_type, text_of(sql_, *table));
    }
  }
  // A list kept whose rows overflowed makes the statement too large, unless lists read before
  // it were dropped since: then a second reading, which leaves those out from the start,
  // decides on room alone.
  size_t dropped_so_far = 0;
  for (const auto& candidate : candidates_) {
    if (!candidate.dropped && candidate.overflowed) {
      if (second_ || dropped_so_far == candidate.dropped_before) {
        change_ = Change::OverLimit;
        return;
      }
      known_dropped_.clear();
      for (const auto& c : candidates_) known_dropped_.push_back(c.dropped);
      names_.rewind(names_at_start_);
      pass_.read_again(*this, span);
      return;
    }
    if (candidate.dropped) ++dropped_so_far;
  }
  change_ = std::any_of(candidates_.begin(), candidates_.end(), [](const Candidate& c) { return !c.dropped; })
                ? Change::Rewritten
                : Change::Kept;
}

Change InListToTempTable::take(std::vector<TextEdit>& edits, std::vector<Statement>& setup,
                               std::vector<Statement>& cleanup, Result& out) {
  if (change_ == Change::OverLimit) return change_;
  std::stable_sort(reports_.begin(), reports_.end(), [](const Report& a, const Report& b) { return a.key < b.key; });
  for (auto& report : reports_) out.skipped.push_back(std::move(report.skipped));
  reports_.clear();
  for (auto& candidate : candidates_) {
    if (candidate.dropped) continue;
    for (auto& edit : candidate.edits) edits.push_back(std::move(edit));
    for (auto& statement : candidate.setup) setup.push_back(std::move(statement));
    cleanup.push_back(std::move(candidate.cleanup));
    out.applied.push_back(std::move(candidate.applied));
  }
  candidates_.clear();
  return change_;
}

}  // namespace quillet::rewrite
