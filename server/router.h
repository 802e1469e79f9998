#pragma once

#include <cstdint>
#include <optional>
#include <string>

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
};

struct Response {
  unsigned status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::string allow;  // for 405: the methods the path takes
};

struct Service {
  Store& store;
  // Prefix of every proxy_base_url, without a trailing slash.
  std::string public_url;
  // Without it, rewrite also serves callers that name only their workspace.
  bool auth_required = true;
  // Rewritten SQL per answer at most, or 8x the request's SQL where that is more.
  uint64_t max_answer_bytes = uint64_t{64} << 20;
};

// Answers one request. Never fails: every fault becomes an error response.
Response route(Service& service, const Request& request);

// Judges a request from its head alone (its body left empty), before the body is read: the
// answer `route` would give whatever the body holds (unknown path, wrong method, a caller that
// is not let in), or nothing when the body is worth reading.
std::optional<Response> screen(Service& service, const Request& head);

}  // namespace quillet::server
