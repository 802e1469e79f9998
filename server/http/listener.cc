#include "http/listener.h"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <sstream>
#include <vector>

namespace quillet::server::http {

namespace net = boost::asio;
using net::ip::tcp;

namespace {

// Out of descriptors or memory, the waiting connection stays queued and the acceptor stays
// readable: accepting again at once would spin on the same failure until a connection closes.
// A pause this short keeps the process idle and is not noticed once a descriptor is free.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);

// Compared as codes of the system category, as accept reports them.
bool out_of_resources(const boost::system::error_code& ec) {
  const boost::system::error_code too_many_files_in_system(ENFILE, net::error::get_system_category());
  return ec == net::error::no_descriptors || ec == too_many_files_in_system || ec == net::error::no_buffer_space ||
         ec == net::error::no_memory;
}

std::string serialized(const Response& response) {
  boost::beast::http::response<boost::beast::http::string_body> message{
      static_cast<boost::beast::http::status>(response.status), 11, response.body};
  message.set(boost::beast::http::field::content_type, response.content_type);
  message.set(boost::beast::http::field::retry_after, "1");
  message.keep_alive(false);
  message.prepare_payload();
  std::ostringstream out;
  out << message;
  return std::move(out).str();
}

// Past the connection limit: the short answer, written where the new socket surely has room,
// and the connection closed at once, so that refusing costs no descriptor for longer.
void turn_away(tcp::socket socket, const std::string& answer) {
  boost::system::error_code ignored;
  socket.non_blocking(true, ignored);
  socket.write_some(net::buffer(answer), ignored);
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  // Unread bytes would make the close a reset, which can destroy the answer in flight.
  char scratch[4096];
  for (int i = 0; i < 16; ++i) {
    if (socket.read_some(net::buffer(scratch), ignored) == 0) break;
  }
  socket.close(ignored);
}

}  // namespace

Listener::Listener(net::io_context& io, std::shared_ptr<Transport> transport)
    : io_(io),
      acceptor_(net::make_strand(io)),
      accept_backoff_(acceptor_.get_executor()),
      transport_(std::move(transport)),
      too_many_connections_(serialized(error_response(503, "server busy: too many connections"))) {}

Outcome<tcp::endpoint> Listener::open(const tcp::endpoint& endpoint) {
  boost::system::error_code ec;
  auto failed = [&](std::string_view step) {
    std::string message = "cannot ";
    message += step;
    message += ' ';
    message += endpoint.address().to_string();
    message += ':';
    message += std::to_string(endpoint.port());
    message += ": ";
    message += ec.message();
    return std::unexpected(Error::platform(std::move(message)));
  };
  if (acceptor_.open(endpoint.protocol(), ec); ec) return failed("open a socket for");
  if (acceptor_.set_option(net::socket_base::reuse_address(true), ec); ec) return failed("configure");
  if (acceptor_.bind(endpoint, ec); ec) return failed("bind");
  if (acceptor_.listen(net::socket_base::max_listen_connections, ec); ec) return failed("listen on");
  auto bound = acceptor_.local_endpoint(ec);
  if (ec) return failed("read the address of");
  return bound;
}

void Listener::start() {
  net::post(acceptor_.get_executor(), [self = shared_from_this()] { self->accept(); });
}

void Listener::accept() {
  acceptor_.async_accept(net::make_strand(io_), [self = shared_from_this()](boost::system::error_code ec,
                                                                            tcp::socket socket) {
    if (ec == net::error::operation_aborted || !self->acceptor_.is_open()) return;
    if (out_of_resources(ec)) return self->accept_later();
    if (!ec && self->transport_->connections.load() >= self->transport_->settings.max_connections) {
      // A TLS client could read an answer only after a handshake, which is what is short.
      if (self->transport_->settings.tls) {
        boost::system::error_code ignored;
        socket.close(ignored);
      } else {
        turn_away(std::move(socket), self->too_many_connections_);
      }
    } else if (!ec) {
      ++self->transport_->connections;
      auto session = std::make_shared<Session>(std::move(socket), self->transport_);
      {
        std::lock_guard lock(self->mutex_);
        std::erase_if(self->sessions_, [](const auto& weak) { return weak.expired(); });
        self->sessions_.push_back(session);
      }
      session->start();
    }
    self->accept();
  });
}

void Listener::accept_later() {
  accept_backoff_.expires_after(kAcceptBackoff);
  accept_backoff_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (ec || !self->acceptor_.is_open()) return;
    self->accept();
  });
}

void Listener::stop() {
  net::post(acceptor_.get_executor(), [self = shared_from_this()] {
    boost::system::error_code ignored;
    self->acceptor_.close(ignored);
    self->accept_backoff_.cancel();
    std::lock_guard lock(self->mutex_);
    for (const auto& weak : self->sessions_) {
      if (auto session = weak.lock()) session->stop();
    }
    self->sessions_.clear();
  });
}

}  // namespace quillet::server::http
