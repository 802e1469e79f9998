/*
 * Runs the accept loop and keeps track of the sessions it starts. One accept is outstanding at a
 * time, and its handler, the pause timer and the shutdown all run on the acceptor's strand, so
 * they do not overlap. open() must succeed before start(). Pending handlers hold a shared pointer
 * to the listener, so it has to be owned by one. Sessions are held weakly: the list does not keep
 * a finished one alive.
 */
#include "listener.h"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <cerrno>
#include <vector>

namespace quillet::server {

namespace net = boost::asio;
using net::ip::tcp;

namespace {

// Out of descriptors or memory, the waiting connection stays queued and the acceptor stays
// readable: accepting again at once would spin on the same failure until a connection closes.
// A pause this short keeps the process idle and is not noticed once a descriptor is free.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);

// Compared as codes of the system category, as accept reports them.
bool out_of_resources(const boost::system::error_code& ec) {
  // Asio names the per-process limit (EMFILE, as no_descriptors) but has no name for the
  // system-wide one.
  const boost::system::error_code too_many_files_in_system(ENFILE, net::error::get_system_category());
  return ec == net::error::no_descriptors || ec == too_many_files_in_system || ec == net::error::no_buffer_space ||
         ec == net::error::no_memory;
}

}  // namespace

Listener::Listener(net::io_context& io, Handler handler, Screen screen, uint64_t max_body_bytes)
    : io_(io),
      acceptor_(net::make_strand(io)),
      accept_backoff_(acceptor_.get_executor()),
      handler_(std::move(handler)),
      screen_(std::move(screen)),
      max_body_bytes_(max_body_bytes) {}

Outcome<tcp::endpoint> Listener::open(const tcp::endpoint& endpoint) {
  boost::system::error_code ec;
  // Captures `ec` by reference, so the message carries the code of whichever step has just failed.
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
  // Has to come before bind to have effect; on Linux it lets a restarted server bind while old
  // connections linger in TIME_WAIT.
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
    // The second test catches an accept that had succeeded, with its handler already queued, when
    // stop() closed the acceptor. The socket is then dropped and closed.
    if (ec == net::error::operation_aborted || !self->acceptor_.is_open()) return;
    if (out_of_resources(ec)) return self->accept_later();
    if (!ec) {
      auto session = std::make_shared<Session>(std::move(socket), self->handler_, self->screen_,
                                                self->max_body_bytes_);
      {
        std::lock_guard lock(self->mutex_);
        // Dropping ended sessions at each accept keeps the list from growing with every connection
        // ever served.
        std::erase_if(self->sessions_, [](const auto& weak) { return weak.expired(); });
        self->sessions_.push_back(session);
      }
      session->start();
    }
    // Also reached after other errors, such as a peer that gave up while queued: one failed
    // connection does not end the loop.
    self->accept();
  });
}

void Listener::accept_later() {
  accept_backoff_.expires_after(kAcceptBackoff);
  accept_backoff_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    // A cancelled wait reports an error; one that expired just before the cancel does not, hence
    // the look at the acceptor.
    if (ec || !self->acceptor_.is_open()) return;
    self->accept();
  });
}

void Listener::stop() {
  // Posted, so stop() may be called from another thread and returns before anything is closed.
  net::post(acceptor_.get_executor(), [self = shared_from_this()] {
    boost::system::error_code ignored;
    self->acceptor_.close(ignored);
    // Otherwise a pause in progress would keep the io_context busy until it ran out.
    self->accept_backoff_.cancel();
    std::lock_guard lock(self->mutex_);
    for (const auto& weak : self->sessions_) {
      if (auto session = weak.lock()) session->stop();
    }
    self->sessions_.clear();
  });
}

}  // namespace quillet::server
