/*
 * Moves IN lists of literals out of a ClickHouse query into external tables sent in one multipart
 * form. plan_upstream_rewrite reads the lists, asks for the column types if a list may move, and
 * writes a tab-separated part for each list that passes its checks, then the query with those
 * lists replaced by subqueries. A list that stays leaves its reason in `kept`, and the plan holds
 * a rewrite only if at least one list moved and the finished form can be split unambiguously.
 * parse_describe turns the text of a DESCRIBE answer into columns.
 */
#include "proxy/external_data.h"

#include <algorithm>
#include <functional>
#include <random>
#include <unordered_map>
#include <unordered_set>

#include "proxy/tab_separated_values.h"
#include "rewrite/external_tables.h"
#include "rewrite/temp_names.h"
#include "rewrite_rules/rules.h"

namespace quillet::server::proxy {
namespace {

using rewrite::Dialect;
using rewrite::ExternalList;

constexpr std::string_view kRule = rule_name(Rule::InListToTempTable);
// The external tables are quillet_in_1, quillet_in_2, ...
constexpr std::string_view kNamePrefix = "quillet_in_";

constexpr std::string_view kCrlf = "\r\n";

// "quillet-" and 32 hex digits from two 64-bit numbers. The generator is one per thread, so it
// needs no lock. Chance alone is not relied on: the finished form is searched for the boundary
// before it is used.
std::string make_boundary() {
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string boundary = "quillet-";
  for (int i = 0; i < 2; ++i) {
    auto bits = generator();
    for (int j = 0; j < 16; ++j, bits >>= 4) boundary += kHex[bits & 0xf];
  }
  return boundary;
}

// Leaves `body` where the part's content begins, behind the blank line. `name` is written between
// quotes without escaping, so it must hold no quote or line break. The caller ends the content
// with a CRLF, which the next delimiter needs before it.
void append_part_head(std::string& body, std::string_view boundary, std::string_view name, bool file) {
  body += "--";
  body += boundary;
  body += kCrlf;
  body += "Content-Disposition: form-data; name=\"";
  body += name;
  body += '"';
  if (file) {
    // A part with a file name is a table; one without is a form field.
    body += "; filename=\"";
    body += name;
    body += '"';
    body += kCrlf;
    body += "Content-Type: text/tab-separated-values";
  }
  body += kCrlf;
  body += kCrlf;
}

// Writes the list's rows, one field per item, or says why an item cannot be written.
std::optional<std::string> append_rows(std::string& body, std::string_view sql,
                                       const rewrite::ExternalTablesReading& reading, const ExternalList& list,
                                       const ColumnType& type, uint64_t& tokens) {
  std::optional<std::string> failure;
  // The first failure is kept and later items are passed over, but their tokens still count as
  // read. Rows written before the failure stay in `body`; the caller has to cut them off.
  tokens += rewrite::read_list_items(sql, reading, list, [&](const rewrite::ListItem& item) {
    if (!failure) failure = append_row(body, item, type);
  });
  return failure;
}

}  // namespace

RewritePlan plan_upstream_rewrite(std::string_view url_query, std::string_view body, uint64_t min_in_list_items,
                                  const Describe& describe, const std::vector<std::string>& url_parameters) {
  RewritePlan plan;
  // Declared out here because `sql` may be a view of it: the text must live, unchanged, until the
  // query part is written. All offsets in the reading count in this joined text.
  std::string joined;
  std::string_view sql = body;
  if (!url_query.empty()) {
    joined.reserve(url_query.size() + 1 + body.size());
    joined += url_query;
    joined += '\n';
    joined += body;
    sql = joined;
  }
  auto reading = rewrite::read_external_tables(sql, Dialect::ClickHouse, min_in_list_items);
  plan.tokens_read = reading.tokens;
  if (!reading.request_refused.empty()) {
    plan.kept.push_back(std::move(reading.request_refused));
    return plan;
  }
  if (reading.lists.empty()) return plan;

  // The server is asked for the types only when some list may move.
  std::optional<TableColumns> columns;
  // Set when the types could not be had; it then holds for every list, and no list is looked at
  // further.
  const char* refused = nullptr;
  const bool any = std::any_of(reading.lists.begin(), reading.lists.end(), [](const ExternalList& list) {
    return list.refused == nullptr && list.summary.all_literal;
  });
  if (any) {
    columns = describe(reading.table->describe_as);
    if (!columns) refused = "the table's column types are not known";
  }

  const std::string boundary = make_boundary();
  // Each column's type by its name: a table may have thousands of columns, a query thousands of lists.
  std::unordered_map<std::string_view, const std::string*> types;
  // The map's keys and values point into `columns`, which must not change while the map is in use.
  if (columns) {
    for (const auto& [column, type] : columns->columns) types.emplace(column, &type);
  }
  UpstreamRewrite out;
  // The server reads <name>_structure, <name>_format and <name>_types from the URL: a name the
  // client's own parameters use is not given to a table.
  std::unordered_set<std::string> taken_by_url;
  for (const auto& parameter : url_parameters) {
    if (!parameter.starts_with(kNamePrefix)) continue;
    // The reserved names are copied only when a parameter with the prefix turns up; otherwise the
    // reading's own set serves below.
    if (taken_by_url.empty()) taken_by_url = reading.reserved_names;
    std::string_view name = parameter;
    // At most one suffix is cut: a parameter quillet_in_1_structure reserves quillet_in_1. A name
    // without a suffix is reserved as it is.
    for (const std::string_view suffix : {"_structure", "_format", "_types"}) {
      if (name.ends_with(suffix)) {
        name.remove_suffix(suffix.size());
        break;
      }
    }
    taken_by_url.emplace(name);
  }
  rewrite::TempNames names(taken_by_url.empty() ? reading.reserved_names : taken_by_url, kNamePrefix);
  struct Moved {
    const ExternalList* list;
    std::string name;
  };
  std::vector<Moved> moved;
  for (const auto& list : reading.lists) {
    auto keep = [&](std::string_view reason) { plan.kept.emplace_back(reason); };
    if (refused != nullptr) {
      keep(refused);
      continue;
    }
    if (list.refused != nullptr) {
      keep(list.refused);
      continue;
    }
    const auto found = types.find(list.column);
    if (found == types.end()) {
      keep("the left side is not a column of the table");
      continue;
    }
    const std::string& spelled = *found->second;
    const auto type = supported_type(spelled);
    if (!type) {
      keep("the column's type converts literals in ways the rewrite does not reproduce");
      continue;
    }
    if (const char* reason = list_refusal(list.summary, list.negated, *type)) {
      keep(reason);
      continue;
    }
    // The name is only looked at here and taken once the rows are written, so a list that fails
    // does not use one up.
    const std::string name = names.peek();
    const size_t part_begin = out.body.size();
    append_part_head(out.body, boundary, name, true);
    if (auto failure = append_rows(out.body, sql, reading, list, *type, plan.tokens_read)) {
      // Removes the part's head along with the rows written before the failure; otherwise the form
      // would carry a table that the query never reads.
      out.body.resize(part_begin);
      keep(*failure);
      continue;
    }
    out.body += kCrlf;
    names.take();
    // The table's single column is called v, the name the subquery selects, and has the type as
    // the server spelled it: for example quillet_in_1_structure with the value "v UInt64".
    out.parameters.emplace_back(name + "_structure", "v " + spelled);
    moved.push_back({&list, name});
  }
  if (moved.empty()) return plan;

  // The query: the whole text as it came, each moved list replaced by a read of its table. On a
  // Distributed table a plain IN runs the subquery on each shard, where the table does not exist;
  // GLOBAL IN ships its rows along.
  append_part_head(out.body, boundary, "query", false);
  // `at` is the end of what was copied from `sql`. This needs the lists in text order and without
  // overlap, which the replacement records require as well.
  size_t at = 0;
  for (const auto& [list, name] : moved) {
    out.body += sql.substr(at, list->operator_begin - at);
    // For "id IN (1, 2)" the result is "id GLOBAL IN (SELECT v FROM quillet_in_1)", recorded as
    // {3, 3, 7} and {6, 12, 28}. A list that is already GLOBAL gets only the second record.
    if (!list->global) {
      out.body += "GLOBAL ";
      out.replacements.push_back({list->operator_begin, list->operator_begin, 7});
    }
    out.body += sql.substr(list->operator_begin, list->list_begin - list->operator_begin);
    const size_t read_begin = out.body.size();
    out.body += "(SELECT v FROM ";
    out.body += name;
    out.body += ')';
    // The offsets count from the start of the query and not of the form, because that is the text
    // in which ClickHouse counts an error's position.
    out.replacements.push_back({list->list_begin, list->list_end, out.body.size() - read_begin});
    at = list->list_end;
  }
  out.body += sql.substr(at);
  out.body += kCrlf;
  out.body += "--";
  out.body += boundary;
  out.body += "--";
  out.body += kCrlf;

  // The boundary is random; should the values happen to hold it, the form would be misread.
  const std::string delimiter = "--" + boundary;
  const std::boyer_moore_horspool_searcher searcher(delimiter.begin(), delimiter.end());
  size_t found = 0;
  for (auto it = out.body.begin();;) {
    it = std::search(it, out.body.end(), searcher);
    if (it == out.body.end()) break;
    ++found;
    it += static_cast<std::ptrdiff_t>(delimiter.size());
  }
  // One delimiter for each table, one for the query and one that closes the form: two moved lists
  // make 4. Any further one lies in the content, and the plan is then returned without a rewrite.
  if (found != moved.size() + 2) {
    plan.kept.push_back("the form's boundary occurs in the values");
    return plan;
  }

  out.content_type = "multipart/form-data; boundary=" + boundary;
  out.lists = moved.size();
  out.summary = std::string(kRule) + "=" + std::to_string(moved.size());
  // The query part already holds the text from the URL, so sending the parameter too would give
  // the server that text twice.
  out.drop_query_parameter = true;
  plan.rewrite = std::move(out);
  return plan;
}

std::optional<UpstreamRewrite> rewrite_for_upstream(std::string_view url_query, std::string_view body,
                                                    uint64_t min_in_list_items, const Describe& describe,
                                                    const std::vector<std::string>& url_parameters) {
  return plan_upstream_rewrite(url_query, body, min_in_list_items, describe, url_parameters).rewrite;
}

namespace {

// One TabSeparated field with its escapes undone.
std::string tsv_field(std::string_view field) {
  std::string value;
  value.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept. Before a character without a
    // case of its own the backslash is dropped, so \' becomes a plain quote, as in the values of
    // an Enum type.
    if (field[i] != '\\' || i + 1 >= field.size()) {
      value += field[i];
      continue;
    }
    switch (field[++i]) {
      case 'b': value += '\b'; break;
      case 'f': value += '\f'; break;
      case 'n': value += '\n'; break;
      case 'r': value += '\r'; break;
      case 't': value += '\t'; break;
      case '0': value += '\0'; break;
      default: value += field[i]; break;
    }
  }
  return value;
}

}  // namespace

std::optional<TableColumns> parse_describe(std::string_view tsv) {
  TableColumns table;
  while (!tsv.empty()) {
    const auto line_end = tsv.find('\n');
    const auto line = tsv.substr(0, line_end);
    tsv = line_end == std::string_view::npos ? std::string_view() : tsv.substr(line_end + 1);
    const auto name_end = line.find('\t');
    // One line without a name or a type makes the whole answer unusable, since a partial list
    // would pass for the full table. An empty line counts as such; a missing line break at the end
    // does not matter.
    if (name_end == std::string_view::npos || name_end == 0) return std::nullopt;
    auto type = line.substr(name_end + 1);
    type = type.substr(0, type.find('\t'));
    if (type.empty()) return std::nullopt;
    // Escapes are undone only after the line was split: a tab within a name arrives as a backslash
    // and a t, so a real tab is always a separator.
    table.columns.emplace_back(tsv_field(line.substr(0, name_end)), tsv_field(type));
  }
  if (table.columns.empty()) return std::nullopt;
  return table;
}

}  // namespace quillet::server::proxy
