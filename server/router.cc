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

enum class Endpoint { Health, Bootstrap, Rewrite, List, Create, Get, Update, Delete, Metrics, Proxy };

struct Target {
  Endpoint endpoint;
  std::string_view query;
  std::string id;
  std::string_view rest{};  // for the proxy: the path after the destination id and its slash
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
  // Any method: the upstream judges it.
  if (path.starts_with(kProxy)) {
    const std::string_view after = path.substr(kProxy.size());
    const size_t slash = after.find('/');
    std::string id(after.substr(0, slash));
    if (!id.empty()) {
      const std::string_view rest = slash == std::string_view::npos ? std::string_view() : after.substr(slash + 1);
      return Target{Endpoint::Proxy, query, std::move(id), rest};
    }
  }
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

// The share a request counts against: its workspace where a key is required. Where it is not,
// anyone can name or mint any workspace, so the client's address stands for the caller (the peer's,
// or the one a trusted proxy in front forwards for).
std::string share_key(const Service& service, const Request& head, std::optional<int64_t> workspace) {
  if (service.auth_required && workspace) return "workspace " + std::to_string(*workspace);
  return "address " + (head.client_address.empty() ? head.peer_address : head.client_address);
}

// The admission with the caller's share of requests in flight and held bytes; 429 when the
// caller has all its requests in flight already.
std::expected<http::Admission, Response> with_share(const Service& service, const Request& head,
                                                    std::optional<int64_t> workspace, http::Admission admission) {
  if (!service.shares) return admission;
  admission.share = service.shares->enter(share_key(service, head, workspace));
  if (!admission.share) {
    // Built whole: g++ 12 takes an assignment of "1" here for an overlapping copy.
    Response busy = error_response(429, service.auth_required ? "too many requests in flight for this workspace"
                                                              : "too many requests in flight from this address");
    return std::unexpected(Response{busy.status, std::move(busy.content_type), std::move(busy.body), {}, "1"});
  }
  return admission;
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
    case Endpoint::Proxy:
      // Served as a stream; one that reaches here was not admitted as one, and is refused as
      // its head would have been.
      if (auto workspace = authenticate(service, request); !workspace) return std::move(workspace.error());
      return error_response(404, "not found");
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
  // Before the key is looked at: served, a request a quillet proxy sent on would be a loop, or a
  // way in from that proxy's own network. 508 Loop Detected says so, and that trying again is
  // no use; the proxy hands it back to its client as it came.
  if (head.via_proxy) return std::unexpected(error_response(508, "request came through a quillet proxy"));
  auto target = resolve(service_, head);
  if (!target) return std::unexpected(std::move(target.error()));
  switch (target->endpoint) {
    case Endpoint::Health:
    case Endpoint::Metrics:  // counts only: no key needed, as a scraper has none
      return http::Admission{limits_.other, false};
    case Endpoint::Bootstrap:
      if (auto refused = refuse_bootstrap(service_, head, false)) return std::unexpected(std::move(*refused));
      return http::Admission{limits_.other, false};
    case Endpoint::Rewrite: {
      auto caller = rewrite_caller(service_, head);
      if (!caller) return std::unexpected(std::move(caller.error()));
      return with_share(service_, head, *caller, http::Admission{limits_.rewrite, true});
    }
    case Endpoint::Proxy: {
      if (!service_.proxy) return std::unexpected(error_response(404, "not found"));
      auto workspace = authenticate(service_, head);
      if (!workspace) return std::unexpected(std::move(workspace.error()));
      return with_share(service_, head, *workspace, http::Admission{.body_limit = 0, .heavy = false, .streamed = true});
    }
    default: {
      if (auto workspace = authenticate(service_, head); !workspace) return std::unexpected(std::move(workspace.error()));
      // Setting an upstream may look up its host name, which can wait on DNS.
      const bool heavy = target->endpoint == Endpoint::Create || target->endpoint == Endpoint::Update;
      return http::Admission{limits_.other, heavy};
    }
  }
}

// The destination is looked up in the caller's workspace: another workspace's is unknown here.
void Router::stream(std::shared_ptr<http::Exchange> exchange) {
  auto target = resolve(service_, exchange->head);
  if (!target || target->endpoint != Endpoint::Proxy || !service_.proxy) {
    return exchange->respond(error_response(404, "not found"));
  }
  auto workspace = authenticate(service_, exchange->head);
  if (!workspace) return exchange->respond(std::move(workspace.error()));
  auto found = service_.store.get_destination(*workspace, target->id);
  if (!found) return exchange->respond(internal_error(found.error()));
  if (!*found) return exchange->respond(error_response(404, "destination not found"));
  Destination& destination = **found;
  std::string rest(target->rest);
  std::string query(target->query);
  service_.proxy->serve(std::move(exchange),
                        proxy::Upstream{std::move(destination.id), std::move(destination.upstream_base_url),
                                        destination.min_in_list_items, std::to_string(*workspace)},
                        std::move(rest), std::move(query));
}

void Router::record(std::string_view, std::string_view path, unsigned status, uint64_t bytes_in,
                    uint64_t bytes_out) {
  if (service_.metrics) service_.metrics->request(endpoint_label(path), status, bytes_in, bytes_out);
}

}  // namespace quillet::server
