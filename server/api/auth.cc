/*
 * Answers a bootstrap request by creating a workspace and an API key for it. The bootstrap
 * function first asks refuse_bootstrap whether the request may go ahead, then reads and checks the
 * body, mints a key and stores the workspace. The store is handed the key's hash and preview,
 * while the key itself goes into the 201 answer. A request turned down by the checks leaves
 * nothing in the store, but it has already counted against the client's rate.
 */
#include <chrono>

#include "api/api.h"
#include "api/keys.h"
#include "json/object_writer.h"
#include "json/record.h"
#include "options.h"

namespace quillet::server {
namespace {

// Both fields may be absent: without a slug one is generated, and the label is handed to the store
// as it came.
struct BootstrapBody {
  std::optional<std::string> workspace_slug;
  std::optional<std::string> label;
};

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid.
const json::RecordType<BootstrapBody>& bootstrap_body() {
  static const auto type = json::RecordType<BootstrapBody>("BootstrapRequest")
                               .member("workspace_slug", &BootstrapBody::workspace_slug)
                               .member("label", &BootstrapBody::label);
  return type;
}

}  // namespace

std::optional<Response> refuse_bootstrap(Service& service, const Request& head, bool count) {
  if (!service.bootstrap_open) {
    return error_response(403, "bootstrap is disabled on this server; ask its operator for an API key");
  }
  // Clients on the loopback network are the operator's own machine. The client, not the peer:
  // a load balancer on this machine speaks for clients elsewhere.
  if (!service.bootstrap_limiter || is_loopback(head.client_address)) return std::nullopt;
  const auto now = RateLimiter::Clock::now();
  // Peeking lets a caller judge the head early without charging the client, since bootstrap takes
  // from the limiter itself later.
  const auto wait = count ? service.bootstrap_limiter->take(head.client_address, now)
                          : service.bootstrap_limiter->peek(head.client_address, now);
  if (wait == RateLimiter::Clock::duration::zero()) return std::nullopt;
  // Rounded up, so a wait of 1.2 seconds is told as 2 and a short one never as 0; a client that
  // obeys does not return too early.
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(wait).count();
  std::string message = "too many bootstrap requests from this address; try again in ";
  message += std::to_string(seconds);
  message += seconds == 1 ? " second" : " seconds";
  Response response = error_response(429, message);
  response.retry_after = std::to_string(seconds);
  return response;
}

Response bootstrap(Service& service, const Request& request) {
  if (auto refused = refuse_bootstrap(service, request, true)) return std::move(*refused);
  // An empty body asks for a generated workspace, like "{}".
  BootstrapBody body;
  if (request.body.find_first_not_of(" \t\r\n") != std::string::npos) {
    // Checked first because the record reader would also accept an array.
    if (!looks_like_object(request.body)) return error_response(400, "request body must be a JSON object");
    auto read = json::read_record(request.body, bootstrap_body());
    if (!read) return invalid_body(read.error().text());
    body = std::move(*read);
  }
  if (body.workspace_slug) {
    if (auto too_long = check_field_length(service, "workspace_slug", *body.workspace_slug)) return *too_long;
  }
  if (body.label) {
    if (auto too_long = check_field_length(service, "label", *body.label)) return *too_long;
  }
  if (body.workspace_slug && !is_valid_slug(*body.workspace_slug)) {
    return error_response(400, "workspace_slug must be 1 to 63 lower-case letters, digits or hyphens");
  }

  auto key = mint_api_key();
  if (!key) return internal_error(key.error());
  const std::string& hash = key->hash;
  const std::string& preview = key->preview;

  std::string slug;
  if (body.workspace_slug) {
    slug = *body.workspace_slug;
    auto created = service.store.create_workspace(slug, hash, preview, body.label);
    if (!created) return store_error(created.error());
    // The call itself worked, but the slug is taken.
    if (!*created) return error_response(409, "workspace already exists");
  } else {
    // A generated slug can collide only by chance; a few draws settle it.
    bool created_one = false;
    // Only a taken slug leads to another draw; a store error ends the request at once. The same
    // key serves every attempt.
    for (int attempt = 0; attempt < 5 && !created_one; ++attempt) {
      auto suffix = random_hex(6);
      if (!suffix) return internal_error(suffix.error());
      slug = "ws-";
      slug += *suffix;
      auto created = service.store.create_workspace(slug, hash, preview, body.label);
      if (!created) return store_error(created.error());
      created_one = *created;
    }
    if (!created_one) return internal_error(Error::message("no free workspace slug found"));
  }

  return json_response(201, json::ObjectWriter()
                                .string("workspace_slug", slug)
                                .string("api_key", key->key)
                                .string("api_key_preview", preview)
                                .finish());
}

}  // namespace quillet::server
