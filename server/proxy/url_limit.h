#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "url/url.h"

namespace quillet::server::proxy {

// The URL a request goes upstream with, kept within the longest one the upstream takes
// (ClickHouse 18.16 answers a longer one with an empty 400), so that a request that works
// directly works through the proxy. First the SQL of a POST's `query` parameter may move into
// the body (the server reads the parameter, a line feed, then the body: the same text); then
// the proxy's own query id is left out, the one thing it adds. No I/O here.
struct UpstreamUrl {
  std::string target;     // path and query, as sent
  std::string raw_query;  // what of the client's query string it holds
  bool sql_in_body = false;
  bool query_id = false;  // it carries the proxy's query id
};

// `raw_query` and `extra` as for upstream_target; `query_id`: the proxy's own "query_id=..."
// parameter, empty when the client named its query; `sql_may_move`: the body is one the SQL can
// be put in front of (a POST's, neither compressed nor a form).
UpstreamUrl fit_upstream_url(const url::Url& base, std::string_view rest, std::string_view raw_query,
                             const std::vector<std::string>& extra, std::string_view query_id, bool sql_may_move,
                             uint64_t max_bytes);

}  // namespace quillet::server::proxy
