/*
 * Builds the upstream target in full and shortens it only while it is over `max_bytes`: first the
 * `query` parameters go, if they may, then the proxy's query id. What remains is returned even if
 * it is still too long, so the caller must not take the limit as kept.
 */
#include "proxy/url_limit.h"

#include "proxy/forwarding.h"

namespace quillet::server::proxy {

UpstreamUrl fit_upstream_url(const url::Url& base, std::string_view rest, std::string_view raw_query,
                             const std::vector<std::string>& extra, std::string_view query_id, bool sql_may_move,
                             uint64_t max_bytes) {
  // The query id comes before `extra`, and each shortening rebuilds the whole target.
  auto target_of = [&](std::string_view query, bool with_id) {
    std::vector<std::string> parameters;
    if (with_id) parameters.emplace_back(query_id);
    parameters.insert(parameters.end(), extra.begin(), extra.end());
    return upstream_target(base, rest, query, parameters);
  };
  UpstreamUrl url{target_of(raw_query, !query_id.empty()), std::string(raw_query), false, !query_id.empty()};
  if (url.target.size() <= max_bytes) return url;
  if (sql_may_move && query_parameter(raw_query, "query")) {
    url.raw_query = without_parameter(raw_query, "query");
    url.sql_in_body = true;
    url.target = target_of(url.raw_query, url.query_id);
    if (url.target.size() <= max_bytes) return url;
  }
  if (url.query_id) {
    url.query_id = false;
    url.target = target_of(url.raw_query, false);
  }
  return url;
}

}  // namespace quillet::server::proxy
