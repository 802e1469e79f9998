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

}  // namespace

Response route(Service& service, const Request& request) {
  std::string_view path = request.target;
  std::string_view query;
  if (const size_t mark = path.find('?'); mark != std::string_view::npos) {
    query = path.substr(mark + 1);
    path = path.substr(0, mark);
  }
  const std::string& method = request.method;

  if (path == "/healthz") {
    if (method != "GET") return wrong_method("GET");
    return json_response(200, R"({"status":"ok"})");
  }
  if (path == "/v1/auth/bootstrap") {
    if (method != "POST") return wrong_method("POST");
    return bootstrap(service, request);
  }
  if (path == "/v1/rewrite") {
    if (method != "POST") return wrong_method("POST");
    return rewrite(service, request, query);
  }
  if (path == kDestinations) {
    if (method == "GET") return list_destinations(service, request);
    if (method == "POST") return create_destination(service, request);
    return wrong_method("GET, POST");
  }
  if (path.starts_with(kDestinations) && path.size() > kDestinations.size() + 1 &&
      path[kDestinations.size()] == '/') {
    const std::string id(path.substr(kDestinations.size() + 1));
    if (id.find('/') == std::string::npos) {
      if (method == "GET") return get_destination(service, request, id);
      if (method == "PATCH") return update_destination(service, request, id);
      if (method == "DELETE") return delete_destination(service, request, id);
      return wrong_method("GET, PATCH, DELETE");
    }
  }
  return error_response(404, "not found");
}

}  // namespace quillet::server
