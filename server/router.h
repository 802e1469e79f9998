#pragma once

#include <cstdint>
#include <string>

#include "http/handler.h"
#include "http/message.h"
#include "store/store.h"

namespace quillet::server {

using http::Request;
using http::Response;

struct Service {
  Store& store;
  // Prefix of every proxy_base_url, without a trailing slash.
  std::string public_url;
  // Without it, rewrite also serves callers that name only their workspace.
  bool auth_required = true;
};

// Answers one request. Never fails: every fault becomes an error response.
Response route(Service& service, const Request& request);

struct BodyLimits {
  uint64_t rewrite = uint64_t{1} << 30;  // SQL scripts
  uint64_t other = 64 * 1024;            // every other endpoint
};

// The service as the transport sees it.
class Router : public http::Handler {
 public:
  Router(Service& service, BodyLimits limits) : service_(service), limits_(limits) {}

  // Refuses what no body could change (unknown path, wrong method, a caller that is not let
  // in) and names the body limit; rewrites are heavy.
  std::expected<http::Admission, Response> admit(const Request& head) override;
  Response handle(const Request& request) override { return route(service_, request); }

 private:
  Service& service_;
  BodyLimits limits_;
};

}  // namespace quillet::server
