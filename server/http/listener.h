#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "error/error.h"
#include "http/session.h"
#include "http/transport.h"

namespace quillet::server::http {

// Accepts connections and hands each to a Session on its own strand, up to the transport's
// connection limit.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(boost::asio::io_context& io, std::shared_ptr<Transport> transport);

  // Binds and listens; the result is the bound address (port 0 becomes the one chosen).
  Outcome<boost::asio::ip::tcp::endpoint> open(const boost::asio::ip::tcp::endpoint& endpoint);
  void start();
  // Stops accepting; connections at rest close at once, the others once their request in
  // hand is answered.
  void stop();

 private:
  void accept();
  // Accepts again after a pause; see kAcceptBackoff.
  void accept_later();

  boost::asio::io_context& io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer accept_backoff_;
  std::shared_ptr<Transport> transport_;
  // The whole answer a connection past the limit gets.
  std::string too_many_connections_;
  std::mutex mutex_;
  std::vector<std::weak_ptr<Session>> sessions_;
};

}  // namespace quillet::server::http
