#pragma once

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "http/exchange.h"
#include "http/worker_pool.h"
#include "proxy/upload_gather.h"

namespace quillet::server::proxy {

// The reason an upstream address may not be connected to, or nothing when it may.
using AddressCheck = std::function<std::optional<std::string>(const boost::asio::ip::address&)>;

// Told of each forwarded request, for counters, with the workspace that owns the destination.
// Either may be left empty.
struct ProxyEvents {
  // Once per request, with the status the client got (the upstream's, or the proxy's own 502 or
  // 504; 499 when the client left first) and the time until the upstream's answer head came.
  std::function<void(const std::string& workspace, const std::string& destination_id, unsigned status,
                     std::chrono::steady_clock::duration upstream_latency)>
      proxied;
  std::function<void(const std::string& workspace, const std::string& destination_id, size_t lists)>
      lists_rewritten;
};

struct ProxySettings {
  std::chrono::seconds connect_timeout{10};  // resolving, connecting and the TLS handshake
  // For the upstream's answer head once the request is sent; zero waits as long as the query runs.
  std::chrono::seconds head_timeout{0};
  // A POST's SQL is read whole up to this many bytes to be rewritten; a longer one goes as it came.
  uint64_t max_sql_bytes = uint64_t{64} << 20;
  // The longest URL an upstream takes: past it a POST's SQL goes in the body, and no query_id is added.
  uint64_t max_url_bytes = 16384;
  // The proxy's DESCRIBE TABLE, which learns the types a rewrite needs: its time for an answer
  // (connecting has connect_timeout), how many may be in flight per destination, the largest
  // answer read, and the memory the learned types may hold.
  std::chrono::seconds describe_timeout{10};
  uint64_t max_describes_per_destination = 4;
  uint64_t max_describe_bytes = uint64_t{1} << 20;
  uint64_t type_cache_bytes = uint64_t{64} << 20;
  // A streamed upload's small pieces are gathered into one write upstream within these bounds.
  GatherLimits upload_gather{};
};

// The destination a request goes to.
struct Upstream {
  std::string destination_id;
  std::string base_url;  // http or https
  uint64_t min_in_list_items = 0;
  std::string workspace;  // the destination's owner, for counters
};

// Forwards requests to upstream ClickHouse servers over HTTP/1.1, body and answer streamed in
// bounded pieces, keeping idle upstream connections for reuse. Thread-safe; every request runs
// on its client connection's executor.
class Proxy {
 public:
  // `workers` reads and rewrites a request's SQL; it never waits on an upstream.
  Proxy(ProxySettings settings, http::WorkerPool& workers, AddressCheck address_check = {}, ProxyEvents events = {});
  ~Proxy();
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  // Serves an admitted, streamed request for `upstream`. `rest` is the request's path after the
  // destination's base ("" or "ping", as sent), `raw_query` its query string without "?".
  // Gives the exchange back exactly once, with `finish` or `respond`.
  void serve(std::shared_ptr<http::Exchange> exchange, Upstream upstream, std::string rest, std::string raw_query);

  // KILL QUERY requests sent for clients that left and not yet answered: a stopping server
  // waits for them within its grace period, and names those it abandons.
  size_t pending_kills() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quillet::server::proxy
