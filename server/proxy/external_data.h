#pragma once

// Long literal IN lists of a ClickHouse HTTP request moved into external data: the tables a
// multipart/form-data POST carries beside its query, which the server reads for that request
// alone. A list of a million ids costs the server seconds to parse as SQL and exceeds
// max_query_size long before that; as a table it is read in well under a second.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proxy/error_position.h"

namespace quillet::server::proxy {

struct TableColumns {
  std::vector<std::pair<std::string, std::string>> columns;  // name, type as the server spells it
};

// What to send upstream instead of the client's POST when lists were moved.
struct UpstreamRewrite {
  std::string content_type;  // multipart/form-data; boundary=...
  // The form: one file part per list (TabSeparated rows), then the query in a "query" field.
  std::string body;
  // To add to the URL: <table>_structure=v <Type> per list.
  std::vector<std::pair<std::string, std::string>> parameters;
  // The URL's `query` parameter must go: the server would put it in front of the form's query.
  // Always set: the form holds the whole SQL, the parameter's part included.
  bool drop_query_parameter = true;
  // Where the query's text differs from the client's (url `query`, a line feed, the body), so
  // that a position the server names in it can be told in the client's own text.
  std::vector<Replacement> replacements;
  std::string summary;  // value of the answer header saying what was rewritten: "<rule>=<lists>"
  size_t lists = 0;     // lists moved
};

// DESCRIBE TABLE upstream for a table of the query, as it is written there: one or two
// identifier tokens of the query joined by a dot ("t", "db.t", "`my table`"), so it can be put
// after DESCRIBE TABLE as it stands. An unqualified name is looked up in the request's database:
// run it with the request's own `database` parameter and credentials. nullopt when unknown.
using Describe = std::function<std::optional<TableColumns>(std::string_view table)>;

// The rewrite and why each list long enough to move, or the whole request, stays as written.
// The reasons hold no SQL of the request.
struct RewritePlan {
  std::optional<UpstreamRewrite> rewrite;
  std::vector<std::string> kept;
  uint64_t tokens_read = 0;  // by the reading and the rows written, to show the work is linear
};

// `url_query`: the decoded `query` URL parameter (empty if none); `body`: the POST body whole,
// uncompressed. The server reads the parameter, a line feed, then the body; the rewrite reads
// the same text, through the rewrite engine (rewrite/external_tables.h), and writes what it
// found as ClickHouse external data. Only a single SELECT (or WITH ... SELECT) reading one table is rewritten, and
// only its lists whose items are valid values of the column they are compared with, so that the
// server returns the same rows. `describe` is called at most once, and only when some list
// qualifies by its length and form. Work and memory grow linearly with the input.
// `url_parameters`: the names of the request's own URL parameters, which the external tables'
// names keep clear of (a client's `<name>_structure` would otherwise override the proxy's).
RewritePlan plan_upstream_rewrite(std::string_view url_query, std::string_view body, uint64_t min_in_list_items,
                                  const Describe& describe, const std::vector<std::string>& url_parameters = {});

// nullopt: nothing to move; send the request as it came.
std::optional<UpstreamRewrite> rewrite_for_upstream(std::string_view url_query, std::string_view body,
                                                    uint64_t min_in_list_items, const Describe& describe,
                                                    const std::vector<std::string>& url_parameters = {});

// Parses DESCRIBE TABLE's TabSeparated answer: name, type, and columns after those that are not
// needed here. nullopt unless every line has a name and a type.
std::optional<TableColumns> parse_describe(std::string_view tsv);

}  // namespace quillet::server::proxy
