#pragma once

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/exchange.h"
#include "proxy/error_position.h"
#include "proxy/forwarding.h"
#include "proxy/state.h"
#include "proxy/upstream_pool.h"
#include "url/url.h"

namespace quillet::server::proxy {

// Each direction moves through one buffer of this size: the proxy's memory per request.
inline constexpr size_t kPiece = 64 * 1024;
// The status recorded for a request whose client left before its answer was written.
inline constexpr unsigned kClientGone = 499;

// One forwarded request, shared by the stages it passes through. Used on its client
// connection's executor only.
struct Call {
  std::shared_ptr<Proxy::State> proxy;
  std::shared_ptr<http::Exchange> exchange;
  Upstream upstream;
  std::string rest;
  std::string raw_query;
  url::Url base;
  std::string query_id;
  std::unique_ptr<Connection> connection;
  // While a rewritten query is on its way: the client's own SQL and where the query sent differs
  // from it, so that an error's position can be told in the client's text.
  std::string client_sql;
  std::vector<Replacement> replacements;
  bool ended = false;           // the exchange was given back
  bool answer_started = false;  // the answer's head went to the client
  bool client_gone = false;
  bool watching = false;  // a read is watching the client's connection
  bool stop_watching = false;
  std::optional<boost::asio::steady_timer> watch_ended;
  unsigned status = 0;
  Clock::duration latency{};
  uint64_t bytes_in = 0;
  uint64_t bytes_out = 0;
  std::array<char, kPiece> in;   // client body on its way up
  std::array<char, kPiece> out;  // answer body on its way down

  boost::asio::ip::tcp::socket& client() { return exchange->stream.socket(); }

  void respond(unsigned error_status, const std::string& cause, std::string retry_after = {}) {
    ended = true;
    status = error_status;
    if (proxy->events.proxied) proxy->events.proxied(upstream.workspace, upstream.destination_id, status, latency);
    http::Response response;
    response.status = error_status;
    response.content_type = "text/plain; charset=utf-8";
    response.body = error_line(upstream.destination_id, cause);
    response.retry_after = std::move(retry_after);
    exchange->respond(std::move(response));
  }

  void finish(bool keep_alive) {
    ended = true;
    if (proxy->events.proxied) proxy->events.proxied(upstream.workspace, upstream.destination_id, status, latency);
    exchange->finish(http::StreamEnd{status, bytes_in, bytes_out, keep_alive});
  }
};

}  // namespace quillet::server::proxy
