#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "api/routes.h"
#include "api/service.h"
#include "http/handler.h"
#include "http/message.h"

namespace quillet::server {

// Answers one request. Never fails: every fault becomes an error response. A request that comes
// without what admission found (`Request::admitted`) has its caller judged here.
Response route(Service& service, Request request);

struct BodyLimits {
  uint64_t rewrite = uint64_t{1} << 30;  // SQL scripts
  uint64_t other = 64 * 1024;            // every other endpoint
};

// The service as the transport sees it.
class Router : public http::Handler {
 public:
  Router(Service& service, BodyLimits limits) : service_(service), limits_(limits) {}

  // Refuses what no body could change (unknown path, wrong method, a caller that is not let
  // in) and names the body limit; rewrites are heavy, proxied requests streamed. The caller it
  // found goes with the admission, so that its key is looked up once per request. With the
  // service's store pool, a key that must be looked up is looked up there (the decision comes
  // later), and what else calls the store is handled there; past the pool's queue: 503.
  http::Decision admit(const Request& head) override;
  Response handle(Request request) override { return route(service_, std::move(request)); }
  void stream(std::shared_ptr<http::Exchange> exchange) override;
  void record(std::string_view method, std::string_view path, unsigned status, uint64_t bytes_in,
              uint64_t bytes_out) override;
  // On a proxy path, the proxy's one-line text, as ClickHouse clients read errors; JSON elsewhere.
  Response refuse_head(std::string_view target, unsigned status, std::string_view message) override;

 private:
  // `known`: the workspace of the request's key, when the key cache had it.
  http::Decision decide_on(const Request& head, Endpoint endpoint, std::optional<int64_t> known);
  // Proxies the request to the destination found for it, or answers why not.
  void serve(std::shared_ptr<http::Exchange> exchange, int64_t workspace, Outcome<std::optional<Destination>> found,
             std::string rest, std::string query);

  Service& service_;
  BodyLimits limits_;
};

}  // namespace quillet::server
