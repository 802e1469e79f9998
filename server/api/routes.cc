/*
 * Takes a request path apart by a route's shape and builds the proxy path that such a match
 * accepts; the matched id and rest are views into the caller's path, which must outlive them.
 */
#include "api/routes.h"

namespace quillet::server {

std::optional<PathMatch> match_path(const Route& route, std::string_view path) {
  if (route.shape == PathShape::kExact) {
    if (path != route.path) return std::nullopt;
    return PathMatch{};
  }
  // The size check comes before the index, and refuses an empty id: "/v1/proxy/clickhouse/" fails
  // here.
  if (!path.starts_with(route.path) || path.size() <= route.path.size() + 1 || path[route.path.size()] != '/') {
    return std::nullopt;
  }
  const std::string_view after = path.substr(route.path.size() + 1);
  const size_t slash = after.find('/');
  if (route.shape == PathShape::kId) {
    if (slash != std::string_view::npos) return std::nullopt;
    return PathMatch{after, {}};
  }
  if (slash == 0) return std::nullopt;
  if (slash == std::string_view::npos) return PathMatch{after, {}};
  return PathMatch{after.substr(0, slash), after.substr(slash + 1)};
}

std::string proxy_path(std::string_view destination_id) {
  std::string path(kProxyPath);
  path += '/';
  path += destination_id;
  path += '/';
  return path;
}

}  // namespace quillet::server
