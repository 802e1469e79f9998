#include <iostream>

#include "api/api.h"
#include "api/keys.h"

namespace quillet::server {

Response invalid_body(std::string_view detail) {
  std::string message = "invalid request body: ";
  message += detail;
  return error_response(400, message);
}

Response json_response(unsigned status, std::string body) {
  return Response{status, "application/json", std::move(body), {}};
}

Response internal_error(const Error& error) {
  std::string line = "internal error: ";
  line += error.text();
  line += '\n';
  std::cerr << line << std::flush;
  return error_response(500, "internal error");
}

std::expected<int64_t, Response> authenticate(Service& service, const Request& request) {
  if (!request.api_key || request.api_key->empty())
    return std::unexpected(error_response(401, "missing API key; send it in the x-api-key header"));
  auto workspace = service.store.workspace_of_key(hash_api_key(*request.api_key));
  if (!workspace) return std::unexpected(internal_error(workspace.error()));
  if (!*workspace) return std::unexpected(error_response(401, "unknown API key"));
  return **workspace;
}

std::optional<Response> check_field_length(const Service& service, std::string_view field, std::string_view value) {
  if (value.size() <= service.max_field_bytes) return std::nullopt;
  std::string message(field);
  message += " must be at most ";
  message += std::to_string(service.max_field_bytes);
  message += " bytes";
  return error_response(400, message);
}

bool looks_like_object(std::string_view body) {
  const size_t first = body.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && body[first] == '{';
}

}  // namespace quillet::server
