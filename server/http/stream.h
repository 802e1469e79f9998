#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>

namespace quillet::server::http {

// A client's connection, plain or TLS: the transport and the handlers it lends a connection to
// read and write through it alike. Timeouts are the TCP stream's, so a TLS record read or
// written is bounded as a plain one is; the socket stays reachable for what is about the
// connection itself (its peer, its queues, cancelling). Not movable: the TLS layer refers to the
// TCP stream it wraps.
class Stream {
 public:
  using executor_type = boost::beast::tcp_stream::executor_type;

  // `tls` null: plain. The context is kept as long as the connection: a reload swaps in a new
  // one for new connections only.
  Stream(boost::asio::ip::tcp::socket socket, std::shared_ptr<boost::asio::ssl::context> tls)
      : tcp_(std::move(socket)), context_(std::move(tls)) {
    if (context_) tls_.emplace(tcp_, *context_);
  }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  bool secure() const { return tls_.has_value(); }
  executor_type get_executor() { return tcp_.get_executor(); }
  boost::beast::tcp_stream& tcp() { return tcp_; }
  boost::asio::ip::tcp::socket& socket() { return tcp_.socket(); }
  void expires_at(std::chrono::steady_clock::time_point at) { tcp_.expires_at(at); }
  void expires_after(std::chrono::steady_clock::duration after) { tcp_.expires_after(after); }
  void expires_never() { tcp_.expires_never(); }
  void close() { tcp_.close(); }

  // Only on a TLS connection.
  template <class Token>
  auto async_handshake(Token&& token) {
    return tls_->async_handshake(boost::asio::ssl::stream_base::server, std::forward<Token>(token));
  }
  template <class Token>
  auto async_shutdown(Token&& token) {
    return tls_->async_shutdown(std::forward<Token>(token));
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    if (tls_) return tls_->async_read_some(buffers, std::forward<Token>(token));
    return tcp_.async_read_some(buffers, std::forward<Token>(token));
  }
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    if (tls_) return tls_->async_write_some(buffers, std::forward<Token>(token));
    return tcp_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  boost::beast::tcp_stream tcp_;
  std::shared_ptr<boost::asio::ssl::context> context_;
  std::optional<boost::asio::ssl::stream<boost::beast::tcp_stream&>> tls_;
};

}  // namespace quillet::server::http
