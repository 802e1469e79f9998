#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "api/service.h"
#include "http/message.h"

namespace quillet::server {

// {"error": message} with `status`.
using http::error_response;
// 400 for a body that is not the expected JSON.
Response invalid_body(std::string_view detail);
Response json_response(unsigned status, std::string body);
// A fault of the server itself: logged, and answered without detail.
Response internal_error(const Error& error);
// A store call that failed: 503 with Retry-After while the store cannot be reached, a fault of
// the server (internal_error) otherwise.
Response store_error(const Error& error);
// 503 with Retry-After: the store has more calls waiting than it takes.
Response store_busy();
// `response` telling the client to try again after `seconds`.
Response with_retry_after(Response response, std::string seconds);

// The workspace of the request's x-api-key; 401 when it is missing or unknown. One look-up in
// the store: a request is judged once, at admission, and what was found goes with it.
// A key found in the service's key cache is not looked up again.
std::expected<int64_t, Response> authenticate(Service& service, const Request& request);
// The workspace of the request's key as the service's key cache holds it; none without a key,
// without a cache, or when the store must be asked.
std::optional<int64_t> cached_workspace(Service& service, const Request& request);

// Who sent a request, as judged from its head.
struct Caller : http::Admitted {
  // The workspace of its key; none for a request that needs no key, or for a rewrite that named
  // only its workspace where keys are not required.
  std::optional<int64_t> workspace;
};

// Request bodies must be JSON objects (the record reader also takes arrays).
bool looks_like_object(std::string_view body);

// 400 naming `field` when `value` is longer than the service allows for any one field.
std::optional<Response> check_field_length(const Service& service, std::string_view field, std::string_view value);

Response bootstrap(Service& service, const Request& request);
// The answer to a bootstrap this server will not perform, judged from the head alone: 403 when
// bootstrap is off, 429 when the peer is past its rate. `count` counts the attempt against it.
std::optional<Response> refuse_bootstrap(Service& service, const Request& head, bool count);

// Each for the caller's workspace, the key already judged.
Response create_destination(Service& service, const Request& request, int64_t workspace);
Response list_destinations(Service& service, int64_t workspace);
Response get_destination(Service& service, int64_t workspace, const std::string& id);
Response update_destination(Service& service, const Request& request, int64_t workspace, const std::string& id);
Response delete_destination(Service& service, int64_t workspace, const std::string& id);

// `query` is the text after "?", or empty; the caller was already judged by `rewrite_caller`.
// Lets go of the request's body once it has been read.
Response rewrite(Service& service, Request& request, std::string_view query);
// The caller's workspace when it sent a key, or nothing when it named only a workspace; the 401
// answer when it may not rewrite: an unknown key, or no key where one is required, or neither a
// key nor a workspace.
std::expected<std::optional<int64_t>, Response> rewrite_caller(Service& service, const Request& request);

}  // namespace quillet::server
