#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "metrics.h"

namespace quillet::server {

// What a request asks for, once its method and path are matched.
enum class Endpoint {
  Health,
  Ready,
  Bootstrap,
  Rewrite,
  Metrics,
  ListDestinations,
  CreateDestination,
  GetDestination,
  UpdateDestination,
  DeleteDestination,
  Proxy,
};

// How a route's path meets a request's.
enum class PathShape {
  kExact,      // the path itself
  kId,         // the path, "/" and an id without "/"
  kIdAndRest,  // the path, "/", an id, and optionally "/" and anything after it
};

inline constexpr std::string_view kAnyMethod = "*";

struct RouteMethod {
  std::string_view method;  // kAnyMethod: every method (the proxy's upstream judges it)
  Endpoint endpoint;
};

struct Route {
  std::string_view path;
  PathShape shape;
  EndpointLabel label;  // what its requests are counted under, whatever the method or answer
  std::array<std::optional<RouteMethod>, 3> methods;
};

inline constexpr std::string_view kDestinationsPath = "/v1/clickhouse/destinations";
inline constexpr std::string_view kProxyPath = "/v1/proxy/clickhouse";

// Every path the service answers, each written here once: the router matches requests against
// it, answers 404 and 405 from it, and names the metrics label of each request by it.
inline constexpr std::array<Route, 8> kRoutes = {{
    {"/healthz", PathShape::kExact, EndpointLabel::Healthz, {RouteMethod{"GET", Endpoint::Health}}},
    // Whether this instance can serve what needs the store: for a load balancer's checks.
    {"/readyz", PathShape::kExact, EndpointLabel::Readyz, {RouteMethod{"GET", Endpoint::Ready}}},
    {"/v1/auth/bootstrap", PathShape::kExact, EndpointLabel::Bootstrap, {RouteMethod{"POST", Endpoint::Bootstrap}}},
    {"/v1/rewrite", PathShape::kExact, EndpointLabel::Rewrite, {RouteMethod{"POST", Endpoint::Rewrite}}},
    {"/metrics", PathShape::kExact, EndpointLabel::Metrics, {RouteMethod{"GET", Endpoint::Metrics}}},
    {kDestinationsPath,
     PathShape::kExact,
     EndpointLabel::Destinations,
     {RouteMethod{"GET", Endpoint::ListDestinations}, RouteMethod{"POST", Endpoint::CreateDestination}}},
    {kDestinationsPath,
     PathShape::kId,
     EndpointLabel::Destination,
     {RouteMethod{"GET", Endpoint::GetDestination}, RouteMethod{"PATCH", Endpoint::UpdateDestination},
      RouteMethod{"DELETE", Endpoint::DeleteDestination}}},
    {kProxyPath, PathShape::kIdAndRest, EndpointLabel::Proxy, {RouteMethod{kAnyMethod, Endpoint::Proxy}}},
}};

// The path after `route.path` when `path` takes its shape: the id, and for kIdAndRest what
// follows the id's "/" ("" when nothing does).
struct PathMatch {
  std::string_view id;
  std::string_view rest;
};
std::optional<PathMatch> match_path(const Route& route, std::string_view path);

// The path a destination is reached by through the proxy: "/v1/proxy/clickhouse/{id}/".
std::string proxy_path(std::string_view destination_id);

}  // namespace quillet::server
