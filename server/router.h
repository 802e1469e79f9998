#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "api/rate_limit.h"
#include "store/store.h"

namespace quillet::server {

// A request as the endpoints see it: only what they may use. The Host header is deliberately
// absent, so no answer can be built from it.
struct Request {
  std::string method;  // upper case, as sent
  std::string target;  // path and query
  std::optional<std::string> api_key;    // x-api-key
  std::optional<std::string> workspace;  // x-workspace
  std::string body;
  std::string peer_address{};  // the peer's IP address as text, e.g. "127.0.0.1" or "::1"
};

struct Response {
  unsigned status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::string allow;  // for 405: the methods the path takes
  std::string retry_after{};  // for 429: seconds before trying again may succeed
};

struct Service {
  Store& store;
  // Prefix of every proxy_base_url, without a trailing slash.
  std::string public_url;
  // Without it, rewrite also serves callers that name only their workspace.
  bool auth_required = true;
  // Rewritten SQL per answer at most, or 8x the request's SQL where that is more.
  uint64_t max_answer_bytes = uint64_t{64} << 20;
  // Whether anyone may mint a key through POST /v1/auth/bootstrap; when false it answers 403.
  bool bootstrap_open = true;
  // Bootstraps per address for peers off the loopback network; none counted when null.
  std::unique_ptr<RateLimiter> bootstrap_limiter{};
  // The most bytes a label, name, slug or URL in a request body may hold.
  uint64_t max_field_bytes = 2048;
};

// Answers one request. Never fails: every fault becomes an error response.
Response route(Service& service, const Request& request);

// Judges a request from its head alone (its body left empty), before the body is read: the
// answer `route` would give whatever the body holds (unknown path, wrong method, a caller that
// is not let in), or nothing when the body is worth reading.
std::optional<Response> screen(Service& service, const Request& head);

}  // namespace quillet::server
