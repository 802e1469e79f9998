/*
 * Opens connections to upstreams within one deadline and keeps idle ones for reuse. `take` hands
 * out a pooled connection, `connect` makes a new one without touching the pool, and `give` puts
 * one back under the same `key`. The mutex guards the idle lists and `idle_count_`, which must
 * equal the sum of the lists' sizes. Connections to be closed are moved out first and closed after
 * the lock is released.
 */
#include "proxy/upstream_pool.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <vector>

#include "proxy/error_text.h"

namespace quillet::server::proxy {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// ClickHouse closes a keep-alive connection after 3 idle seconds by default; one idle longer than
// this is not worth the risk of meeting that close mid-request.
constexpr auto kMaxIdle = std::chrono::seconds(2);
constexpr size_t kIdlePerUpstream = 8;
constexpr size_t kIdleTotal = 256;

// Adds the certificate's verdict when verification failed, as the error code alone need not tell
// which check refused it.
std::string tls_reason(const boost::system::error_code& ec, SSL* tls) {
  std::string text = reason(ec);
  if (tls != nullptr) {
    const long verify = SSL_get_verify_result(tls);
    if (verify != X509_V_OK) {
      text += " (";
      text += X509_verify_cert_error_string(verify);
      text += ')';
    }
  }
  return text;
}

// Whether a connection at rest is still worth using: the peer neither closed it nor sent
// anything unasked.
bool still_open(tcp::socket& socket) {
  char byte;
  // Peeks without blocking or consuming. Zero means the peer closed, and a byte means data that
  // would be taken for the start of the next answer; only "nothing to read yet" passes.
  const ssize_t got = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace

UpstreamPool::UpstreamPool(std::chrono::seconds connect_timeout, AddressCheck address_check)
    : connect_timeout_(connect_timeout), address_check_(std::move(address_check)) {
  tls_.set_verify_mode(asio::ssl::verify_peer);
  // OpenSSL's default locations, which SSL_CERT_FILE and SSL_CERT_DIR override.
  boost::system::error_code ignored;
  tls_.set_default_verify_paths(ignored);
}

std::string UpstreamPool::key(const url::Url& base) {
  return base.scheme + "://" + base.hostname() + ":" + std::to_string(base.effective_port().value_or(0));
}

std::unique_ptr<Connection> UpstreamPool::take(const std::string& key) {
  std::unique_ptr<Connection> found;
  std::vector<std::unique_ptr<Connection>> stale;
  {
    std::lock_guard lock(mutex_);
    auto it = idle_.find(key);
    if (it == idle_.end()) return nullptr;
    auto& list = it->second;
    const auto now = Clock::now();
    while (!list.empty() && !found) {
      // `give` appends, so the back is the connection that has rested the shortest.
      auto connection = std::move(list.back());
      list.pop_back();
      --idle_count_;
      if (now - connection->idle_since < kMaxIdle && still_open(connection->socket())) {
        found = std::move(connection);
      } else {
        stale.push_back(std::move(connection));
      }
    }
    if (list.empty()) idle_.erase(it);
  }
  for (auto& connection : stale) connection->close();
  return found;
}

void UpstreamPool::give(const std::string& key, std::unique_ptr<Connection> connection) {
  connection->idle_since = Clock::now();
  std::unique_ptr<Connection> dropped;
  {
    std::lock_guard lock(mutex_);
    auto& list = idle_[key];
    // The oldest makes way here even when the whole pool is full: the count goes from 256 to 255,
    // so the new connection still gets in below.
    if (list.size() >= kIdlePerUpstream) {
      dropped = std::move(list.front());
      list.pop_front();
      --idle_count_;
    }
    if (idle_count_ < kIdleTotal) {
      list.push_back(std::move(connection));
      ++idle_count_;
    } else if (list.empty()) {
      // The lookup above may have created this list, and an empty one must not stay in the map.
      idle_.erase(key);
    }
  }
  if (dropped) dropped->close();
  // Still set only if the pool was full and did not take it.
  if (connection) connection->close();
}

asio::awaitable<std::expected<std::unique_ptr<Connection>, Failure>> UpstreamPool::connect(const url::Url& base) {
  auto executor = co_await asio::this_coro::executor;
  std::string host = base.hostname();
  // An IPv6 host is bare for the resolver and for the certificate check: "[::1]" becomes "::1".
  if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
  const std::string port = std::to_string(base.effective_port().value_or(0));

  auto connection = std::make_unique<Connection>();
  connection->plain = std::make_unique<tcp::socket>(executor);
  tcp::resolver resolver(executor);
  Deadline deadline(executor);
  bool expired = false;
  // Covers resolving, connecting and the handshake: it closes whichever socket is in use.
  deadline.arm(connect_timeout_, [&expired, &resolver, target = connection.get()] {
    expired = true;
    resolver.cancel();
    target->close();
  });
  auto timed_out = [&] {
    return std::unexpected(Failure{504, "did not connect within " + seconds_text(connect_timeout_)});
  };

  auto [resolve_error, resolved] = co_await resolver.async_resolve(host, port, nothrow);
  // Looked at before the error: the deadline's own cancelling and closing surface as errors, which
  // would otherwise be answered as 502 and not 504.
  if (expired) co_return timed_out();
  if (resolve_error) {
    deadline.disarm();
    co_return std::unexpected(Failure{502, "unreachable: cannot resolve " + host + ": " + reason(resolve_error)});
  }
  std::vector<tcp::endpoint> allowed;
  std::string refusal;
  // Each address is checked, and the connection goes to the very endpoints that passed, with no
  // second lookup in between. The first refusal is kept for the message.
  for (const auto& entry : resolved) {
    if (address_check_) {
      if (auto why = address_check_(entry.endpoint().address())) {
        if (refusal.empty()) refusal = entry.endpoint().address().to_string() + ": " + *why;
        continue;
      }
    }
    allowed.push_back(entry.endpoint());
  }
  if (allowed.empty()) {
    deadline.disarm();
    co_return std::unexpected(Failure{502, "refused: " + (refusal.empty() ? "no address" : refusal)});
  }
  auto [connect_error, endpoint] = co_await asio::async_connect(*connection->plain, allowed, nothrow);
  (void)endpoint;
  if (expired) co_return timed_out();
  if (connect_error) {
    deadline.disarm();
    co_return std::unexpected(Failure{502, "unreachable: " + reason(connect_error)});
  }
  connection->plain->set_option(tcp::no_delay(true));

  if (base.scheme == "https") {
    // `plain` stays, moved from, so that nothing refers to a socket that is gone.
    connection->secure = std::make_unique<asio::ssl::stream<tcp::socket>>(std::move(*connection->plain), tls_);
    // With `secure` set, the deadline's `close` now acts on the TLS stream's socket. The name or
    // address to verify must be set before the handshake, or a valid certificate for another host
    // would pass.
    SSL* ssl = connection->secure->native_handle();
    X509_VERIFY_PARAM* verify = SSL_get0_param(ssl);
    boost::system::error_code not_ip;
    asio::ip::make_address(host, not_ip);
    if (!not_ip) {
      X509_VERIFY_PARAM_set1_ip_asc(verify, host.c_str());
    } else {
      // Tells the server which name is wanted, so that it can present that name's certificate.
      SSL_set_tlsext_host_name(ssl, host.c_str());
      X509_VERIFY_PARAM_set_hostflags(verify, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      X509_VERIFY_PARAM_set1_host(verify, host.c_str(), host.size());
    }
    auto [handshake_error] = co_await connection->secure->async_handshake(asio::ssl::stream_base::client, nothrow);
    deadline.disarm();
    if (expired) co_return timed_out();
    if (handshake_error) co_return std::unexpected(Failure{502, "TLS failed: " + tls_reason(handshake_error, ssl)});
  }
  // Must come before the connection is handed over, as the deadline's handler holds a raw pointer
  // to it and would close it in use.
  deadline.disarm();
  co_return connection;
}

}  // namespace quillet::server::proxy
