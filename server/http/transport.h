#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "http/handler.h"
#include "http/networks.h"
#include "http/tls.h"
#include "http/worker_pool.h"

namespace quillet::server::http {

struct Settings {
  // Request body bytes held across all connections; a request that would pass it gets 503.
  uint64_t max_held_body_bytes = uint64_t{4} << 30;
  // Connections served at once; past it a new one gets 503 and is closed.
  size_t max_connections = 4096;
  // A connection on which no byte has moved either way for this long is closed.
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(60);
  // A request head must arrive whole within this long of its first byte.
  std::chrono::steady_clock::duration head_timeout = std::chrono::seconds(30);
  // A request head (request line and fields) longer than this gets 414 or 431 (http/head_limit.h).
  // Heads are read before any key is checked: this is what anyone may make a connection hold.
  uint32_t max_head_bytes = 64 * 1024;
  // Peers whose X-Forwarded-For names the client (load balancers in front); none by default.
  Networks trusted_proxies;
  // The certificate and key connections are served with; null: plain HTTP.
  std::shared_ptr<TlsKeys> tls;
};

// What the listener and all its sessions share.
class Transport {
 public:
  Transport(Handler& handler_in, WorkerPool& workers_in, Settings settings_in)
      : handler(handler_in), workers(workers_in), settings(settings_in) {}

  // Counts `bytes` more as held; false, counting nothing, when that would pass the limit.
  bool hold(uint64_t bytes) {
    uint64_t held = held_body_bytes_.load();
    do {
      if (bytes > settings.max_held_body_bytes - std::min(held, settings.max_held_body_bytes)) return false;
    } while (!held_body_bytes_.compare_exchange_weak(held, held + bytes));
    return true;
  }
  void release(uint64_t bytes) { held_body_bytes_ -= bytes; }
  uint64_t held_body_bytes() const { return held_body_bytes_.load(); }

  Handler& handler;
  WorkerPool& workers;
  const Settings settings;
  // Open sessions.
  std::atomic<size_t> connections = 0;
  // Requests whose head was read and whose answer is not yet written.
  std::atomic<size_t> requests_in_progress = 0;

 private:
  std::atomic<uint64_t> held_body_bytes_ = 0;
};

}  // namespace quillet::server::http
