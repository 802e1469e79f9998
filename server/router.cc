#include "router.h"

#include "api/api.h"

namespace quillet::server {
namespace {

constexpr std::string_view kDestinations = "/v1/clickhouse/destinations";

Response wrong_method(std::string allow) {
  Response response = error_response(405, "method not allowed");
  response.allow = std::move(allow);
  return response;
}

enum class Endpoint { Health, Bootstrap, Rewrite, List, Create, Get, Update, Delete };

struct Target {
  Endpoint endpoint;
  std::string_view query;
  std::string id;
};

// The endpoint a request's method and target name, or the 404 or 405 answer.
std::expected<Target, Response> resolve(const Request& request) {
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

}  // namespace

Response route(Service& service, Request request) {
  auto target = resolve(request);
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
  }
  return error_response(404, "not found");
}

std::expected<http::Admission, Response> Router::admit(const Request& head) {
  auto target = resolve(head);
  if (!target) return std::unexpected(std::move(target.error()));
  switch (target->endpoint) {
    case Endpoint::Health:
      return http::Admission{limits_.other, false};
    case Endpoint::Bootstrap:
      if (auto refused = refuse_bootstrap(service_, head, false)) return std::unexpected(std::move(*refused));
      return http::Admission{limits_.other, false};
    case Endpoint::Rewrite:
      if (auto refused = admit_rewrite_caller(service_, head)) return std::unexpected(std::move(*refused));
      return http::Admission{limits_.rewrite, true};
    default:
      if (auto workspace = authenticate(service_, head); !workspace) return std::unexpected(std::move(workspace.error()));
      return http::Admission{limits_.other, false};
  }
}

void Router::stream(std::shared_ptr<http::Exchange> exchange) {
  exchange->respond(error_response(404, "not found"));
}

void Router::record(std::string_view, std::string_view, unsigned, uint64_t, uint64_t) {}

}  // namespace quillet::server
