#include "router.h"

#include "api/api.h"

namespace quillet::server {
namespace {

constexpr std::string_view kDestinations = "/v1/clickhouse/destinations";
constexpr std::string_view kProxy = "/v1/proxy/clickhouse/";
constexpr std::string_view kMetrics = "/metrics";

Response wrong_method(std::string allow) {
  Response response = error_response(405, "method not allowed");
  response.allow = std::move(allow);
  return response;
}

enum class Endpoint { Health, Bootstrap, Rewrite, List, Create, Get, Update, Delete, Metrics };

struct Target {
  Endpoint endpoint;
  std::string_view query;
  std::string id;
};

// The endpoint a request's method and target name, or the 404 or 405 answer.
std::expected<Target, Response> resolve(const Service& service, const Request& request) {
  std::string_view path = request.target;
  std::string_view query;
  if (const size_t mark = path.find('?'); mark != std::string_view::npos) {
    query = path.substr(mark + 1);
    path = path.substr(0, mark);
  }
  const std::string& method = request.method;
  auto only = [&](std::string_view allowed, Endpoint endpoint) -> std::expected<Target, Response> {
    if (method != allowed) return std::unexpected(wrong_method(std::string(allowed)));
    return Target{endpoint, query, {}};
  };

  if (path == "/healthz") return only("GET", Endpoint::Health);
  if (path == "/v1/auth/bootstrap") return only("POST", Endpoint::Bootstrap);
  if (path == "/v1/rewrite") return only("POST", Endpoint::Rewrite);
  if (path == kMetrics && service.metrics) return only("GET", Endpoint::Metrics);
  if (path == kDestinations) {
    if (method == "GET") return Target{Endpoint::List, query, {}};
    if (method == "POST") return Target{Endpoint::Create, query, {}};
    return std::unexpected(wrong_method("GET, POST"));
  }
  if (path.starts_with(kDestinations) && path.size() > kDestinations.size() + 1 &&
      path[kDestinations.size()] == '/') {
    std::string id(path.substr(kDestinations.size() + 1));
    if (id.find('/') == std::string::npos) {
      if (method == "GET") return Target{Endpoint::Get, query, std::move(id)};
      if (method == "PATCH") return Target{Endpoint::Update, query, std::move(id)};
      if (method == "DELETE") return Target{Endpoint::Delete, query, std::move(id)};
      return std::unexpected(wrong_method("GET, PATCH, DELETE"));
    }
  }
  return std::unexpected(error_response(404, "not found"));
}

// What a request is counted under, from its path alone (whatever its method or answer).
EndpointLabel endpoint_label(std::string_view path) {
  if (path == "/healthz") return EndpointLabel::Healthz;
  if (path == "/v1/auth/bootstrap") return EndpointLabel::Bootstrap;
  if (path == "/v1/rewrite") return EndpointLabel::Rewrite;
  if (path == kMetrics) return EndpointLabel::Metrics;
  if (path == kDestinations) return EndpointLabel::Destinations;
  if (path.starts_with(kDestinations) && path.size() > kDestinations.size() + 1 &&
      path[kDestinations.size()] == '/' && path.find('/', kDestinations.size() + 1) == std::string_view::npos) {
    return EndpointLabel::Destination;
  }
  if (path.starts_with(kProxy)) return EndpointLabel::Proxy;
  return EndpointLabel::Other;
}

}  // namespace

Response route(Service& service, Request request) {
  auto target = resolve(service, request);
  if (!target) return std::move(target.error());
  switch (target->endpoint) {
    case Endpoint::Health:
      return json_response(200, R"({"status":"ok"})");
    case Endpoint::Bootstrap:
      return bootstrap(service, request);
    case Endpoint::Rewrite:
      return rewrite(service, request, target->query);
    case Endpoint::List:
      return list_destinations(service, request);
    case Endpoint::Create:
      return create_destination(service, request);
    case Endpoint::Get:
      return get_destination(service, request, target->id);
    case Endpoint::Update:
      return update_destination(service, request, target->id);
    case Endpoint::Delete:
      return delete_destination(service, request, target->id);
    case Endpoint::Metrics: {
      Response response;
      response.content_type = kMetricsContentType;
      response.body = service.metrics->render();
      return response;
    }
  }
  return error_response(404, "not found");
}

std::expected<http::Admission, Response> Router::admit(const Request& head) {
  auto target = resolve(service_, head);
  if (!target) return std::unexpected(std::move(target.error()));
  switch (target->endpoint) {
    case Endpoint::Health:
    case Endpoint::Metrics:  // counts only: no key needed, as a scraper has none
      return http::Admission{limits_.other, false};
    case Endpoint::Bootstrap:
      if (auto refused = refuse_bootstrap(service_, head, false)) return std::unexpected(std::move(*refused));
      return http::Admission{limits_.other, false};
    case Endpoint::Rewrite:
      if (auto refused = admit_rewrite_caller(service_, head)) return std::unexpected(std::move(*refused));
      return http::Admission{limits_.rewrite, true};
    default: {
      if (auto workspace = authenticate(service_, head); !workspace) return std::unexpected(std::move(workspace.error()));
      // Setting an upstream may look up its host name, which can wait on DNS.
      const bool heavy = target->endpoint == Endpoint::Create || target->endpoint == Endpoint::Update;
      return http::Admission{limits_.other, heavy};
    }
  }
}

void Router::stream(std::shared_ptr<http::Exchange> exchange) {
  exchange->respond(error_response(404, "not found"));
}

void Router::record(std::string_view, std::string_view path, unsigned status, uint64_t bytes_in,
                    uint64_t bytes_out) {
  if (service_.metrics) service_.metrics->request(endpoint_label(path), status, bytes_in, bytes_out);
}

}  // namespace quillet::server
