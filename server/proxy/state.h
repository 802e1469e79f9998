#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "http/worker_pool.h"
#include "proxy/identity.h"
#include "proxy/proxy.h"
#include "proxy/type_cache.h"
#include "proxy/upstream_pool.h"

namespace quillet::server::proxy {

// What the proxy's requests share: the settings, the upstream connections, the learned types,
// the DESCRIBEs in flight per destination and the KILLs not yet answered.
struct Proxy::State {
  State(ProxySettings settings, http::WorkerPool& workers, AddressCheck address_check, ProxyEvents events);

  // Takes a place for a DESCRIBE to the destination, if one is free.
  bool begin_describe(const std::string& destination_id);
  void end_describe(const std::string& destination_id);

  ProxySettings settings;
  http::WorkerPool& workers;
  ProxyEvents events;
  UpstreamPool upstreams;
  TypeCache types;
  IdentityHasher identities;

  std::mutex describe_mutex;
  std::unordered_map<std::string, uint64_t> describes_in_flight;  // per destination

  // KILL QUERY requests sent and not yet answered.
  std::atomic<size_t> pending_kills = 0;

  // Frees expired types while no request comes to do it. Last: it stops before what it sweeps goes.
  std::jthread sweeper;
};

}  // namespace quillet::server::proxy
