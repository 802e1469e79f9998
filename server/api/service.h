#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "api/address_policy.h"
#include "api/key_cache.h"
#include "api/rate_limit.h"
#include "api/workspace_shares.h"
#include "http/message.h"
#include "http/worker_pool.h"
#include "metrics.h"
#include "proxy/proxy.h"
#include "store/store.h"

namespace quillet::server {

using http::Request;
using http::Response;

// What the endpoints share: the store, the proxy, the counters and the service's settings. Built
// once by main; the router and every endpoint read it.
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
  // Forwards /v1/proxy/clickhouse/{id}/...; without it those paths answer 404.
  proxy::Proxy* proxy = nullptr;
  // Counters behind GET /metrics; when null the endpoint answers 404 and nothing is counted.
  Metrics* metrics = nullptr;
  // Which addresses a destination's upstream may have.
  AddressPolicy upstream_addresses{};
  // Each caller's part of the requests in flight and the body bytes held; none counted when null.
  WorkspaceShares* shares = nullptr;
  // Destinations one workspace may have.
  uint64_t max_destinations = 100;
  // Runs store calls off the I/O threads; when null they are made where the request is handled.
  http::WorkerPool* store_pool = nullptr;
  // Keys checked lately (PostgreSQL); every key is looked up in the store when null.
  KeyCache* key_cache = nullptr;
};

}  // namespace quillet::server
