#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "proxy/deadline.h"
#include "proxy/proxy.h"
#include "url/url.h"

namespace quillet::server::proxy {

// A connection to an upstream, plain or TLS.
struct Connection {
  std::unique_ptr<boost::asio::ip::tcp::socket> plain;
  std::unique_ptr<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>> secure;
  boost::beast::flat_buffer buffer;
  Clock::time_point idle_since{};

  boost::asio::ip::tcp::socket& socket() { return secure ? secure->next_layer() : *plain; }
  void close() {
    boost::system::error_code ignored;
    socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    socket().close(ignored);
  }
};

// What went wrong reaching an upstream: the status to answer and the cause for the body.
struct Failure {
  unsigned status;
  std::string cause;
};

// The upstreams' connections: new ones made through every check (the addresses a name resolves
// to pass `address_check`, TLS verifies the server against the system's roots and the URL's host,
// all within the connect timeout), and a small pool of idle keep-alive connections per scheme,
// host and port. Thread-safe.
class UpstreamPool {
 public:
  UpstreamPool(std::chrono::seconds connect_timeout, AddressCheck address_check);

  // The key an upstream's connections are pooled under.
  static std::string key(const url::Url& base);

  // The most recently used idle connection to `key` still open, if any.
  std::unique_ptr<Connection> take(const std::string& key);
  // Keeps a connection whose last exchange ended cleanly for reuse, or closes it when the pool
  // is full.
  void give(const std::string& key, std::unique_ptr<Connection> connection);

  // A new connection to `base`, on the calling coroutine's executor.
  boost::asio::awaitable<std::expected<std::unique_ptr<Connection>, Failure>> connect(const url::Url& base);

 private:
  const std::chrono::seconds connect_timeout_;
  const AddressCheck address_check_;
  boost::asio::ssl::context tls_{boost::asio::ssl::context::tls_client};
  std::mutex mutex_;
  std::unordered_map<std::string, std::deque<std::unique_ptr<Connection>>> idle_;
  size_t idle_count_ = 0;
};

}  // namespace quillet::server::proxy
