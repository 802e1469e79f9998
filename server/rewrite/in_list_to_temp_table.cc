#include "rewrite/in_list_to_temp_table.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "rewrite/chunks.h"
#include "rewrite/column_source.h"
#include "rewrite/conjuncts.h"
#include "rewrite/lexer.h"
#include "rewrite_rules/rules.h"
#include "rewrite/literal_list.h"
#include "rewrite/profile.h"
#include "rewrite/token_window.h"

namespace quillet::rewrite {
namespace {

constexpr std::string_view kRule = rule_name(Rule::InListToTempTable);
constexpr const char* kNotLiteral =
    "the list holds items that are not plain literals (expressions, parameters or typed literals)";

std::string_view text_of(std::string_view sql, Span span) { return sql.substr(span.begin, span.end - span.begin); }

// A list moved into a temporary table, unless an OR found later beside it calls that off.
struct Candidate {
  std::vector<Statement> setup;
  Statement cleanup{Role::Cleanup, {}};
  std::vector<TextEdit> edits;
  Applied applied;
  bool dropped = false;
  // Its rows did not fit in the room left beside the lists kept so far: the statement is too
  // large, unless the list is dropped, or one of those lists is and leaves room after all.
  bool overflowed = false;
  size_t dropped_before = 0;  // lists dropped when it was read
  uint64_t size = 0;          // what it adds to the script form, while it is kept
  size_t key = 0;  // where a report about it belongs (see Reports)
  // Where the table copies its column's type: the column the list is compared with, and the
  // type the literals are read as when the fill's values are checked against what the
  // column's type made of them.
  Span left;
  std::string checked_type;
};

// A list that is not all plain literals, still open: its tokens are read as the statement's.
struct OpenList {
  size_t depth;      // the statement's parenthesis depth inside it
  uint64_t items;    // items ended so far
  size_t key;        // its opening parenthesis, where a report about it belongs (see Reports)
  Position where;    // its operator, for the report
};

// The statement's reports, each under the offset of the token at which it was decided: those
// about a list that is not all literals are decided at its end but belong at its start, before
// what was found inside it.
class Reports {
 public:
  void add(size_t key, Skipped skipped) { reports_.push_back({key, std::move(skipped)}); }

  void move_to(std::vector<Skipped>& out) {
    std::stable_sort(reports_.begin(), reports_.end(),
                     [](const Report& a, const Report& b) { return a.key < b.key; });
    for (auto& report : reports_) out.push_back(std::move(report.skipped));
    reports_.clear();
  }

 private:
  struct Report {
    size_t key;
    Skipped skipped;
  };
  std::vector<Report> reports_;
};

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
Candidate build_candidate(const Profile& profile, const std::string& name, const std::string& type,
                          ChunkWriter& fill) {
  Candidate candidate;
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
uint64_t script_size(const Candidate& candidate) {
  uint64_t size = candidate.cleanup.sql.size() + 2;
  for (const auto& statement : candidate.setup) size += statement.sql.size() + 2;
  return size;
}

// One reading of the statement. The lists an OR calls off are known only once it has been read,
// and until then their temporary tables take up room. When that made another list's rows
// overflow, this returns nullopt with the lists dropped in `dropped`, for a second reading that
// leaves them out from the start (`known_dropped`) and so decides on room alone.
std::optional<Change> read_statement(std::string_view sql, const StatementSpan& span, const Options& options,
                                     TempNames& names, Locator& locator, uint64_t room,
                                     const std::vector<TextEdit>& in_place, Result& out,
                                     const std::vector<bool>* known_dropped, std::vector<bool>& dropped) {
  const Profile& profile = profile_for(options.dialect);
  const bool copies_type = profile.copies_column_type();
  const uint64_t threshold = in_list_threshold(options.min_in_list_items);
  Lexer lexer(sql, options.dialect, span.code_begin, span.end);
  const TokensCounted counted(lexer, out.effort.tokens);
  Token token;
  if (!lexer.next_code(token)) return Change::Kept;
  const bool eligible = may_use_temp_table(token);
  // Where IN over a subquery is hashed wherever it stands, a list need not be a conjunct.
  const bool conjuncts_only = !profile.subplan_refusal().empty();

  std::vector<Candidate> candidates;
  uint64_t candidates_size = 0;  // the statements of those still kept, in the script form
  size_t lists_dropped = 0;
  Reports reports;
  std::vector<OpenList> open;
  size_t depth = 0;
  ConjunctTracker tracker;
  TokenWindow window;
  LeftColumn left_column;
  ReadTable read_table;

  // Every token of the statement outside the literal lists passes here once, in order.
  auto see = [&](const Token& t) {
    window.push(t);
    tracker.see(t);
    if (copies_type) {
      left_column.see(t);
      read_table.see(t);
    }
    for (const size_t id : tracker.take_dropped()) {
      auto& dropped_list = candidates[id];
      dropped_list.dropped = true;
      candidates_size -= dropped_list.size;
      dropped_list.setup = {};
      ++lists_dropped;
      reports.add(t.begin, {std::string(kRule), profile.subplan_refusal(), dropped_list.applied.line,
                            dropped_list.applied.column});
    }
    if (t.kind == TokenKind::LParen) {
      ++depth;
    } else if (t.kind == TokenKind::RParen && depth > 0) {
      if (!open.empty() && open.back().depth == depth) {
        const OpenList list = open.back();
        open.pop_back();
        if (list.items + 1 >= threshold) {
          reports.add(list.key, {std::string(kRule), kNotLiteral, list.where.line, list.where.column});
        }
      }
      --depth;
    } else if (t.kind == TokenKind::Comma && !open.empty() && open.back().depth == depth) {
      ++open.back().items;
    }
  };

  do {
    const bool list_start = token.kind == TokenKind::LParen && window.is_word(0, Keyword::In) && !window.is(1, TokenKind::Dot);
    if (!list_start) {
      see(token);
      continue;
    }
    const bool negated = window.is_word(1, Keyword::Not);
    const bool global = negated ? window.is_word(2, Keyword::Global) : window.is_word(1, Keyword::Global);
    const size_t operator_begin = window.at(negated ? 1 : 0)->begin;
    const size_t list_begin = token.begin;
    const bool taken = inside_edit(in_place, list_begin);
    const bool conjunct = !conjuncts_only || tracker.conjunct();
    const Position where = locator.at(operator_begin);
    const std::optional<Span> left = copies_type ? left_column.column() : std::nullopt;
    see(token);

    // The temporary table's rows are written while the list is read, and dropped if it does
    // not qualify: one pass over a list that may hold millions of items. Where the table copies
    // its column's type, numbers go in twice (see create_copied_table), which the first item
    // shows.
    const std::string name = names.peek();
    const std::string head = "INSERT INTO " + name + " (v) VALUES";
    const std::string checked_head = "INSERT INTO " + name + " (v, o) VALUES";
    std::optional<ChunkWriter> fill;
    auto writer = [&](bool checked) -> ChunkWriter& {
      if (!fill) {
        fill.emplace("", checked ? checked_head : head, "", options.insert_chunk_size, options.max_insert_sql_bytes);
        fill->limit_total(room > candidates_size ? room - candidates_size : 0);
      }
      return *fill;
    };
    // A list the first reading saw dropped takes no room the second time.
    const size_t id = candidates.size();
    const bool doomed = known_dropped != nullptr && id < known_dropped->size() && (*known_dropped)[id];
    const bool fill_while_reading = !taken && eligible && conjunct && profile.temp_table_refusal(negated) == nullptr &&
                                    (!copies_type || left) && !doomed;
    const auto list = scan_list(lexer, sql, [&](const ListItem& item) {
      if (!fill_while_reading) return;
      if (!copies_type) {
        writer(false).add(item.text, true);
      } else if (item.text.front() == '\'') {
        writer(false).add(item.text, true);
      } else if (!item.null) {
        // A NULL in a literal list is passed over there, in IN and NOT IN alike.
        writer(true).add_pair(item.text);
      }
    });
    if (list.stopped) {
      // Not a literal list: its tokens are read on as the statement's, nested lists included,
      // and it is reported once its closing parenthesis shows how many items it has.
      lexer.seek(list.resume);
      if (!list.subquery) open.push_back({depth, list.items, list_begin, where});
      continue;
    }
    // Up to the end of the statement there is nothing but literals and commas left to read.
    if (!list.closed) break;
    // The list's own items are of no concern to what follows it.
    see(Token{TokenKind::RParen, LiteralDetail::None, Keyword::None, list.end - 1, list.end});

    if (taken || list.items < threshold) continue;
    std::string type;
    std::string reason = refusal(list, eligible, options, profile, negated, conjunct, type);
    if (reason.empty()) reason = profile.copied_type_refusal(list, left.has_value());
    if (!reason.empty()) {
      reports.add(list_begin, {std::string(kRule), std::move(reason), where.line, where.column});
      continue;
    }
    if (doomed) writer(false);
    // A list that qualifies had its literals written, so there is a writer.
    if (!fill) continue;

    names.take();
    Candidate candidate = build_candidate(profile, name, type, *fill);
    candidate.overflowed = fill->overflowed();
    candidate.dropped_before = lists_dropped;
    candidate.key = list_begin;
    if (copies_type) {
      candidate.left = *left;
      candidate.checked_type = profile.checked_type(type);
    }
    if (const auto before = profile.before_in_subquery(global); !before.empty()) {
      candidate.edits.push_back({operator_begin, operator_begin, std::string(before)});
    }
    std::string replacement = "(SELECT ";
    replacement += profile.subquery_value();
    replacement += " FROM ";
    replacement += name;
    if (!candidate.checked_type.empty()) replacement += " WHERE v = o";
    replacement += ')';
    candidate.edits.push_back({list_begin, list.end, std::move(replacement)});
    candidate.applied.items = list.items;
    candidate.applied.line = where.line;
    candidate.applied.column = where.column;
    candidate.size = doomed ? 0 : script_size(candidate);
    candidates_size += candidate.size;
    candidates.push_back(std::move(candidate));
    // Added once the list's own parenthesis is closed, at the level of the predicate.
    if (conjuncts_only) tracker.add(candidates.size() - 1);
  } while (lexer.next_code(token));
  if (copies_type) {
    const auto table = read_table.only_table();
    for (auto& candidate : candidates) {
      if (candidate.dropped) continue;
      if (!table) {
        candidate.dropped = true;
        reports.add(candidate.key, {std::string(kRule), profile.one_table_refusal(), candidate.applied.line,
                                    candidate.applied.column});
        continue;
      }
      // The script's size is checked once more as a whole after this.
      candidate.setup.front().sql =
          profile.create_copied_table(candidate.applied.temp_table, text_of(sql, candidate.left),
                                      candidate.checked_type, text_of(sql, *table));
    }
  }
  // A list kept whose rows overflowed makes the statement too large, unless lists read before
  // it were dropped since: then the second reading decides.
  size_t dropped_so_far = 0;
  for (const auto& candidate : candidates) {
    if (!candidate.dropped && candidate.overflowed) {
      if (known_dropped != nullptr || dropped_so_far == candidate.dropped_before) return Change::OverLimit;
      for (const auto& c : candidates) dropped.push_back(c.dropped);
      return std::nullopt;
    }
    if (candidate.dropped) ++dropped_so_far;
  }
  reports.move_to(out.skipped);

  std::vector<TextEdit> edits = in_place;
  for (auto& candidate : candidates) {
    if (candidate.dropped) continue;
    for (auto& edit : candidate.edits) edits.push_back(std::move(edit));
  }
  if (edits.empty()) return Change::Kept;
  // An inserted GLOBAL stands before its list, at the same place as nothing else.
  std::stable_sort(edits.begin(), edits.end(), [](const TextEdit& a, const TextEdit& b) { return a.begin < b.begin; });
  std::string query;
  apply_edits(sql, span.begin, span.end, edits, query);
  if (span.ends_in_line_comment) query += '\n';

  for (auto& candidate : candidates) {
    if (candidate.dropped) continue;
    for (auto& statement : candidate.setup) out.statements.push_back(std::move(statement));
  }
  out.statements.push_back({Role::Query, std::move(query)});
  for (auto& candidate : candidates) {
    if (candidate.dropped) continue;
    out.statements.push_back(std::move(candidate.cleanup));
    out.applied.push_back(std::move(candidate.applied));
  }
  return Change::Rewritten;
}

}  // namespace

Change rewrite_in_lists(std::string_view sql, const StatementSpan& span, const Options& options, TempNames& names,
                        Locator& locator, uint64_t room, const std::vector<TextEdit>& in_place, Result& out) {
  const Locator locator_at_start = locator;
  const TempNames::Mark names_at_start = names.mark();
  std::vector<bool> dropped;
  if (const auto change = read_statement(sql, span, options, names, locator, room, in_place, out, nullptr, dropped)) {
    return *change;
  }
  locator = locator_at_start;
  names.rewind(names_at_start);
  const std::vector<bool> known_dropped = std::move(dropped);
  return *read_statement(sql, span, options, names, locator, room, in_place, out, &known_dropped, dropped);
}

}  // namespace quillet::rewrite
