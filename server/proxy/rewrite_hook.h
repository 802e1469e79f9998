#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// How the proxy asks for a POST's long IN lists to be moved into external data. The moving
// itself lives beside this file; this is the proxy's view of it.
namespace quillet::server::proxy {

struct TableColumns {
  std::vector<std::pair<std::string, std::string>> columns;  // name, type
};

// What to send upstream instead of the client's POST when lists were moved.
struct UpstreamRewrite {
  std::string content_type;  // multipart/form-data; boundary=...
  std::string body;          // one part per external table, the query in a "query" field
  std::vector<std::pair<std::string, std::string>> parameters;  // <name>_structure etc., to add to the URL
  bool drop_query_parameter = false;  // the URL's `query` parameter moved into the form
  std::string summary;                // value of the answer header saying what was rewritten
  size_t lists = 0;                   // lists moved
};

// `url_query`: the decoded `query` URL parameter (empty if none); `body`: the POST body whole.
// `describe(table)` gives a table's columns, nothing when they cannot be learned.
// Nothing: no list to move; the request goes as it came.
std::optional<UpstreamRewrite> rewrite_for_upstream(
    std::string_view url_query, std::string_view body, uint64_t min_in_list_items,
    const std::function<std::optional<TableColumns>(std::string_view table)>& describe);

// A table's columns from DESCRIBE TABLE's TabSeparated answer.
std::optional<TableColumns> parse_describe(std::string_view tsv);

}  // namespace quillet::server::proxy
