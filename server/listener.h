#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <mutex>
#include <vector>

#include "error/error.h"
#include "session.h"

namespace quillet::server {

// Accepts connections and hands each to a Session on its own strand.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(boost::asio::io_context& io, Handler handler, Screen screen, uint64_t max_body_bytes);

  // Binds and listens; the result is the bound address (port 0 becomes the one chosen).
  Outcome<boost::asio::ip::tcp::endpoint> open(const boost::asio::ip::tcp::endpoint& endpoint);
  void start();
  // Stops accepting and closes every connection once its request in hand is answered.
  void stop();

 private:
  void accept();
  // Accepts again after a pause; see kAcceptBackoff.
  void accept_later();

  boost::asio::io_context& io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer accept_backoff_;
  Handler handler_;
  Screen screen_;
  uint64_t max_body_bytes_;
  std::mutex mutex_;
  std::vector<std::weak_ptr<Session>> sessions_;
};

}  // namespace quillet::server
