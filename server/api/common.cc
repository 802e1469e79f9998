/*
 * Builds the error and JSON answers that handlers share, and finds the workspace behind a
 * request's API key. Failed store calls go through store_error, which tells an outage worth
 * retrying from an internal fault. authenticate asks the key cache first, then the store, and
 * fills the cache once the store has named a workspace, so later requests with that key can skip
 * the store.
 */
#include <iostream>

#include "api/api.h"
#include "api/keys.h"

namespace quillet::server {
namespace {

// Seconds a client is told to wait while the store cannot be reached.
constexpr const char* kStoreRetryAfter = "5";

}  // namespace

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
  // The detail goes to stderr while the client gets a fixed text. The line is joined first and
  // written in one insertion, so that lines from concurrent requests are less likely to mix.
  std::cerr << line << std::flush;
  return error_response(500, "internal error");
}

Response store_error(const Error& error) {
  if (!is_store_unreachable(error)) return internal_error(error);
  return with_retry_after(error_response(503, "store unreachable; try again later"), kStoreRetryAfter);
}

Response store_busy() { return with_retry_after(error_response(503, "server busy: too many store calls waiting"), "1"); }

Response with_retry_after(Response response, std::string seconds) {
  // Built whole: g++ 12 takes an assignment of a short literal here for an overlapping copy.
  return Response{response.status, std::move(response.content_type), std::move(response.body), {},
                  std::move(seconds)};
}

std::expected<int64_t, Response> authenticate(Service& service, const Request& request) {
  if (!request.api_key || request.api_key->empty())
    return std::unexpected(error_response(401, "missing API key; send it in the x-api-key header"));
  const std::string hash = hash_api_key(*request.api_key);
  if (service.key_cache) {
    if (auto cached = service.key_cache->find(hash)) return *cached;
  }
  auto workspace = service.store.workspace_of_key(hash);
  // Two layers to unwrap: the outer one fails when the store call itself failed (503 or 500), the
  // inner one is empty when the call worked but the key is unknown (401).
  if (!workspace) return std::unexpected(store_error(workspace.error()));
  // Unknown keys are not remembered: a key minted a moment ago must work at once.
  if (!*workspace) return std::unexpected(error_response(401, "unknown API key"));
  if (service.key_cache) service.key_cache->remember(hash, **workspace);
  return **workspace;
}

// Looks in the cache alone, so an empty answer means "not known without a store call", not "bad
// key".
std::optional<int64_t> cached_workspace(Service& service, const Request& request) {
  if (!service.key_cache || !request.api_key || request.api_key->empty()) return std::nullopt;
  return service.key_cache->find(hash_api_key(*request.api_key));
}

// Counts bytes, not characters: a two-byte UTF-8 letter counts as two. A value exactly at the
// limit passes.
std::optional<Response> check_field_length(const Service& service, std::string_view field, std::string_view value) {
  if (value.size() <= service.max_field_bytes) return std::nullopt;
  std::string message(field);
  message += " must be at most ";
  message += std::to_string(service.max_field_bytes);
  message += " bytes";
  return error_response(400, message);
}

// Looks no further than the first byte after JSON white space, so "[1]" or a blank body is turned
// away before any parsing; whether the rest is valid is for read_record to say.
bool looks_like_object(std::string_view body) {
  const size_t first = body.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && body[first] == '{';
}

}  // namespace quillet::server
