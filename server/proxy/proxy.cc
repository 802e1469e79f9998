#include "proxy/proxy.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <stop_token>
#include <thread>
#include <unordered_map>

#include "http/log.h"
#include "proxy/forwarding.h"
#include "proxy/external_data.h"
#include "proxy/identity.h"
#include "proxy/type_cache.h"
#include "url/percent_encode.h"
#include "url/url.h"

namespace quillet::server::proxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
// Each direction moves through one buffer of this size: the proxy's memory per request.
constexpr size_t kPiece = 64 * 1024;
// ClickHouse closes a keep-alive connection after 3 idle seconds by default; one idle longer than
// this is not worth the risk of meeting that close mid-request.
constexpr auto kMaxIdle = std::chrono::seconds(2);
constexpr size_t kIdlePerUpstream = 8;
constexpr size_t kIdleTotal = 256;
// Column types learned from DESCRIBE TABLE are trusted this long; past it they are freed.
constexpr auto kTypesTtl = std::chrono::seconds(60);
// The answer to a KILL the proxy sends for itself.
constexpr uint64_t kOwnAnswerLimit = uint64_t{16} << 20;
constexpr auto kOwnRequestTimeout = std::chrono::seconds(60);
// The value of X-Quillet-Rewrites when a learned type was refused and the query went again as written.
constexpr std::string_view kSentAgainAsWritten =
    "in_list_to_temp_table=0 (sent again as written: the server refused a learned column type)";
// Pipelined bytes kept from a client while its answer is on the way; past it, its watch stops.
constexpr size_t kWatchedBytes = 64 * 1024;
// The status recorded for a request whose client left before its answer was written.
constexpr unsigned kClientGone = 499;

// A connection to an upstream, plain or TLS.
struct Connection {
  std::unique_ptr<tcp::socket> plain;
  std::unique_ptr<asio::ssl::stream<tcp::socket>> secure;
  beast::flat_buffer buffer;
  Clock::time_point idle_since{};

  tcp::socket& socket() { return secure ? secure->next_layer() : *plain; }
  void close() {
    boost::system::error_code ignored;
    socket().shutdown(tcp::socket::shutdown_both, ignored);
    socket().close(ignored);
  }
};

// What went wrong reaching an upstream: the status to answer and the cause for the body.
struct Failure {
  unsigned status;
  std::string cause;
};

// The text of an error in a message body: lower-case, as the rest of the line.
std::string reason(const boost::system::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && (text.size() < 2 || !(text[1] >= 'A' && text[1] <= 'Z'))) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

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
  const ssize_t got = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

std::string pool_key(const url::Url& base) {
  return base.scheme + "://" + base.hostname() + ":" + std::to_string(base.effective_port().value_or(0));
}

std::string seconds_text(std::chrono::seconds seconds) {
  return std::to_string(seconds.count()) + (seconds.count() == 1 ? " second" : " seconds");
}

void log_line(const std::string& line) { http::log_event(line); }

// Runs `job` on the worker pool and resumes the coroutine on its own executor with the result.
template <class T>
asio::awaitable<T> on_workers(http::WorkerPool& pool, std::function<T()> job) {
  auto executor = co_await asio::this_coro::executor;
  auto initiation = [&pool, executor](auto handler, std::function<T()> work) {
    auto held = std::make_shared<decltype(handler)>(std::move(handler));
    pool.submit([held, executor, work = std::move(work)] {
      T result = work();
      asio::post(executor, [held, result = std::move(result)]() mutable { std::move(*held)(std::move(result)); });
    });
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(T)>(initiation, asio::use_awaitable,
                                                                                   std::move(job));
}

// Calls `on_expiry` when a wait outlasts its time. Disarmed, it calls nothing even when its
// timer already fired: the waiting code has moved on and what it referred to may be gone.
class Deadline {
 public:
  explicit Deadline(const asio::any_io_executor& executor)
      : timer_(executor), armed_(std::make_shared<bool>(false)) {}
  ~Deadline() { disarm(); }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  void arm(Clock::duration after, std::function<void()> on_expiry) {
    *armed_ = false;
    armed_ = std::make_shared<bool>(true);
    timer_.expires_after(after);
    timer_.async_wait([armed = armed_, on_expiry = std::move(on_expiry)](boost::system::error_code ec) {
      if (ec || !*armed) return;
      *armed = false;
      on_expiry();
    });
  }
  void disarm() {
    *armed_ = false;
    timer_.cancel();
  }

 private:
  asio::steady_timer timer_;
  std::shared_ptr<bool> armed_;
};

}  // namespace

struct Proxy::State {
  ProxySettings settings;
  http::WorkerPool& workers;
  AddressCheck address_check;
  ProxyEvents events;
  asio::ssl::context tls{asio::ssl::context::tls_client};
  TypeCache types;
  IdentityHasher identities;

  std::mutex describe_mutex;
  std::unordered_map<std::string, uint64_t> describes_in_flight;  // per destination

  // Frees expired types while no request comes to do it.
  std::jthread sweeper;

  std::mutex pool_mutex;
  std::unordered_map<std::string, std::deque<std::unique_ptr<Connection>>> idle;
  size_t idle_count = 0;
  // KILL QUERY requests sent and not yet answered.
  std::atomic<size_t> pending_kills = 0;

  State(ProxySettings settings_in, http::WorkerPool& workers_in, AddressCheck check, ProxyEvents events_in)
      : settings(settings_in),
        workers(workers_in),
        address_check(std::move(check)),
        events(std::move(events_in)),
        types(kTypesTtl, settings_in.type_cache_bytes) {
    tls.set_verify_mode(asio::ssl::verify_peer);
    // OpenSSL's default locations, which SSL_CERT_FILE and SSL_CERT_DIR override.
    boost::system::error_code ignored;
    tls.set_default_verify_paths(ignored);
    sweeper = std::jthread([this](std::stop_token stop) {
      std::mutex mutex;
      std::condition_variable_any wake;
      std::unique_lock lock(mutex);
      while (!wake.wait_for(lock, stop, kTypesTtl / 4, [&stop] { return stop.stop_requested(); })) types.sweep();
    });
  }

  // Takes a place for a DESCRIBE to the destination, if one is free.
  bool begin_describe(const std::string& destination_id) {
    std::lock_guard lock(describe_mutex);
    auto& count = describes_in_flight[destination_id];
    if (count >= settings.max_describes_per_destination) {
      if (count == 0) describes_in_flight.erase(destination_id);
      return false;
    }
    ++count;
    return true;
  }
  void end_describe(const std::string& destination_id) {
    std::lock_guard lock(describe_mutex);
    const auto it = describes_in_flight.find(destination_id);
    if (it != describes_in_flight.end() && --it->second == 0) describes_in_flight.erase(it);
  }

  // The most recently used idle connection to `key` still open, if any.
  std::unique_ptr<Connection> take(const std::string& key) {
    std::unique_ptr<Connection> found;
    std::vector<std::unique_ptr<Connection>> stale;
    {
      std::lock_guard lock(pool_mutex);
      auto it = idle.find(key);
      if (it == idle.end()) return nullptr;
      auto& list = it->second;
      const auto now = Clock::now();
      while (!list.empty() && !found) {
        auto connection = std::move(list.back());
        list.pop_back();
        --idle_count;
        if (now - connection->idle_since < kMaxIdle && still_open(connection->socket())) {
          found = std::move(connection);
        } else {
          stale.push_back(std::move(connection));
        }
      }
      if (list.empty()) idle.erase(it);
    }
    for (auto& connection : stale) connection->close();
    return found;
  }

  void give(const std::string& key, std::unique_ptr<Connection> connection) {
    connection->idle_since = Clock::now();
    std::unique_ptr<Connection> dropped;
    {
      std::lock_guard lock(pool_mutex);
      auto& list = idle[key];
      if (list.size() >= kIdlePerUpstream) {
        dropped = std::move(list.front());
        list.pop_front();
        --idle_count;
      }
      if (idle_count < kIdleTotal) {
        list.push_back(std::move(connection));
        ++idle_count;
      } else if (list.empty()) {
        idle.erase(key);
      }
    }
    if (dropped) dropped->close();
    if (connection) connection->close();
  }

  // A new connection to `base`, through every check, within the connect timeout.
  asio::awaitable<std::expected<std::unique_ptr<Connection>, Failure>> connect(const url::Url& base) {
    auto executor = co_await asio::this_coro::executor;
    std::string host = base.hostname();
    if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
    const std::string port = std::to_string(base.effective_port().value_or(0));

    auto connection = std::make_unique<Connection>();
    connection->plain = std::make_unique<tcp::socket>(executor);
    tcp::resolver resolver(executor);
    Deadline deadline(executor);
    bool expired = false;
    // Covers resolving, connecting and the handshake: it closes whichever socket is in use.
    deadline.arm(settings.connect_timeout, [&expired, &resolver, target = connection.get()] {
      expired = true;
      resolver.cancel();
      target->close();
    });
    auto timed_out = [&] {
      return std::unexpected(Failure{504, "did not connect within " + seconds_text(settings.connect_timeout)});
    };

    auto [resolve_error, resolved] = co_await resolver.async_resolve(host, port, nothrow);
    if (expired) co_return timed_out();
    if (resolve_error) {
      deadline.disarm();
      co_return std::unexpected(Failure{502, "unreachable: cannot resolve " + host + ": " + reason(resolve_error)});
    }
    std::vector<tcp::endpoint> allowed;
    std::string refusal;
    for (const auto& entry : resolved) {
      if (address_check) {
        if (auto why = address_check(entry.endpoint().address())) {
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
      connection->secure = std::make_unique<asio::ssl::stream<tcp::socket>>(std::move(*connection->plain), tls);
      SSL* ssl = connection->secure->native_handle();
      X509_VERIFY_PARAM* verify = SSL_get0_param(ssl);
      boost::system::error_code not_ip;
      asio::ip::make_address(host, not_ip);
      if (!not_ip) {
        X509_VERIFY_PARAM_set1_ip_asc(verify, host.c_str());
      } else {
        SSL_set_tlsext_host_name(ssl, host.c_str());
        X509_VERIFY_PARAM_set_hostflags(verify, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        X509_VERIFY_PARAM_set1_host(verify, host.c_str(), host.size());
      }
      auto [handshake_error] = co_await connection->secure->async_handshake(asio::ssl::stream_base::client, nothrow);
      deadline.disarm();
      if (expired) co_return timed_out();
      if (handshake_error) co_return std::unexpected(Failure{502, "TLS failed: " + tls_reason(handshake_error, ssl)});
    }
    deadline.disarm();
    co_return connection;
  }

  // Sends a request of the proxy's own on a fresh connection and reads its whole answer.
  struct OwnAnswer {
    unsigned status = 0;
    std::string body;
  };
  asio::awaitable<std::expected<OwnAnswer, std::string>> fetch(url::Url base, std::string target,
                                                               std::vector<std::pair<std::string, std::string>> fields,
                                                               std::string body,
                                                               std::chrono::seconds timeout = kOwnRequestTimeout,
                                                               uint64_t answer_limit = kOwnAnswerLimit) {
    auto connected = co_await connect(base);
    if (!connected) co_return std::unexpected(connected.error().cause);
    auto connection = std::move(*connected);
    auto executor = co_await asio::this_coro::executor;
    Deadline deadline(executor);
    bool expired = false;
    deadline.arm(timeout, [&expired, target = connection.get()] {
      expired = true;
      target->close();
    });
    bhttp::request<bhttp::string_body> request{bhttp::verb::post, target, 11};
    request.set(bhttp::field::host, host_field(base));
    for (auto& [name, value] : fields) request.set(name, value);
    mark_as_proxied(request);
    request.body() = std::move(body);
    request.keep_alive(false);
    request.prepare_payload();
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(answer_limit);
    auto exchange = [&](auto& stream) -> asio::awaitable<boost::system::error_code> {
      auto [write_error, written] = co_await bhttp::async_write(stream, request, nothrow);
      (void)written;
      if (write_error) co_return write_error;
      auto [read_error, read] = co_await bhttp::async_read(stream, connection->buffer, parser, nothrow);
      (void)read;
      co_return read_error;
    };
    const auto error = connection->secure ? co_await exchange(*connection->secure) : co_await exchange(*connection->plain);
    deadline.disarm();
    connection->close();
    if (expired) co_return std::unexpected("no answer within " + seconds_text(timeout));
    if (error == bhttp::error::body_limit) {
      co_return std::unexpected("the answer exceeds " + std::to_string(answer_limit) + " bytes");
    }
    if (error) co_return std::unexpected(reason(error));
    co_return OwnAnswer{parser.get().result_int(), std::move(parser.get().body())};
  }
};

namespace {

// One forwarded request.
struct Call {
  std::shared_ptr<Proxy::State> proxy;
  std::shared_ptr<http::Exchange> exchange;
  Upstream upstream;
  std::string rest;
  std::string raw_query;
  url::Url base;
  std::string query_id;
  std::unique_ptr<Connection> connection;
  bool ended = false;           // the exchange was given back
  bool answer_started = false;  // the answer's head went to the client
  bool client_gone = false;
  bool watching = false;  // a read is watching the client's connection
  bool stop_watching = false;
  std::optional<asio::steady_timer> watch_ended;
  unsigned status = 0;
  Clock::duration latency{};
  uint64_t bytes_in = 0;
  uint64_t bytes_out = 0;
  std::array<char, kPiece> in;   // client body on its way up
  std::array<char, kPiece> out;  // answer body on its way down

  tcp::socket& client() { return exchange->stream.socket(); }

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

// Reads from the client's connection while the upstream works and the answer goes out: a
// client that closes it has left, and its query upstream is stopped. Bytes of a next request
// are kept where the transport looks for them.
void watch_client(const std::shared_ptr<Call>& call) {
  call->watching = true;
  auto& buffer = call->exchange->buffer;
  // Through the stream: on a TLS connection the bytes are records to decrypt.
  call->exchange->stream.async_read_some(buffer.prepare(4096), [call](boost::system::error_code ec, size_t bytes) {
    call->watching = false;
    if (!ec) {
      call->exchange->buffer.commit(bytes);
      ++call->exchange->moves;
      if (!call->stop_watching && call->exchange->buffer.size() < kWatchedBytes) return watch_client(call);
    } else if (!call->stop_watching) {
      call->client_gone = true;
      if (call->connection) call->connection->close();
    }
    call->watch_ended->cancel();
  });
}

asio::awaitable<void> end_watch(const std::shared_ptr<Call>& call) {
  if (!call->watching) co_return;
  call->stop_watching = true;
  boost::system::error_code ignored;
  call->client().cancel(ignored);
  call->watch_ended->expires_at(Clock::time_point::max());
  while (call->watching) co_await call->watch_ended->async_wait(nothrow);
}

// Stops the client's query upstream, with the client's own credentials and nothing else of its request.
asio::awaitable<void> kill_query(std::shared_ptr<Proxy::State> proxy, url::Url base, std::string destination_id,
                                 Credentials credentials, std::string query_id) {
  // Counted from before the coroutine first runs (see drop_upstream_query) to its end.
  struct Pending {
    std::atomic<size_t>& count;
    ~Pending() { --count; }
  } pending{proxy->pending_kills};
  std::string parameters;
  for (const auto& parameter : credentials.parameters) {
    if (!parameters.empty()) parameters += '&';
    parameters += parameter;
  }
  auto fields = std::move(credentials.fields);
  fields.emplace_back("Content-Type", "text/plain; charset=utf-8");
  std::string target = upstream_target(base, "", parameters);
  std::string statement = kill_statement(query_id);
  auto answer = co_await proxy->fetch(base, std::move(target), std::move(fields), std::move(statement));
  if (!answer) {
    log_line("proxy: KILL QUERY on upstream of " + destination_id + " failed: " + answer.error());
  } else if (answer->status != 200) {
    std::string first_line = answer->body.substr(0, std::min(answer->body.find('\n'), size_t{200}));
    log_line("proxy: KILL QUERY on upstream of " + destination_id + " refused with " + std::to_string(answer->status) +
             (first_line.empty() ? "" : ": " + first_line));
  }
}

// The upstream connection is dropped, and the query on it stopped: ClickHouse does not stop a
// query whose client went away.
void drop_upstream_query(Call& call) {
  if (call.connection) call.connection->close();
  call.connection.reset();
  if (call.query_id.empty()) return;
  const auto& head = call.exchange->parser.get();
  ++call.proxy->pending_kills;
  asio::co_spawn(call.client().get_executor(),
                 kill_query(call.proxy, call.base, call.upstream.destination_id, credentials_of(head, call.raw_query),
                            call.query_id),
                 asio::detached);
}

// The client left.
void abandon(const std::shared_ptr<Call>& call) {
  call->stop_watching = true;
  boost::system::error_code ignored;
  call->client().cancel(ignored);
  drop_upstream_query(*call);
  if (call->status == 0 || !call->answer_started) call->status = kClientGone;
  call->finish(false);
}

// Whether a read of the client's body failed on what the client sent (a bad chunk, say) rather
// than on the connection: the client is still there to be told.
bool is_malformed(const boost::system::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_chunk).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

// Refuses a request whose body turned out malformed, before any of the answer was sent.
void refuse_malformed_body(Call& call, const boost::system::error_code& ec) {
  call.respond(400, "was not sent the request: its body is malformed (" + reason(ec) + ")");
}

// Reads a piece of the client's body into `call->in`: the number of bytes, or the error.
asio::awaitable<std::expected<size_t, boost::system::error_code>> read_client_piece(Call& call) {
  auto& parser = call.exchange->parser;
  call.exchange->buffer.reserve(kPiece);  // large reads, as for the answer
  parser.get().body().data = call.in.data();
  parser.get().body().size = call.in.size();
  auto [ec, ignored] = co_await bhttp::async_read_some(call.exchange->stream, call.exchange->buffer, parser, nothrow);
  (void)ignored;
  if (ec == bhttp::error::need_buffer) ec = {};
  if (ec) co_return std::unexpected(ec);
  ++call.exchange->moves;
  const size_t bytes = call.in.size() - parser.get().body().size;
  call.bytes_in += bytes;
  co_return bytes;
}

enum class Outcome { Done, RetryOnFreshConnection, RetryAsWritten };

// Sends the request on `stream` (`prefix`, then whatever of the client's body is still unread)
// and relays the answer. Ends the call unless it asks for another try. `rewritten`: the request
// carries learned types, and a type mismatch asks for it to go again as the client wrote it.
template <class Stream>
asio::awaitable<Outcome> relay(std::shared_ptr<Call> call, Stream& stream, bool reused,
                               bhttp::request<bhttp::buffer_body>& request, const std::string& prefix,
                               const std::string& rewrite_summary, bool rewritten) {
  auto& parser = call->exchange->parser;
  // Nothing of the client's own stream sent: the request can go again on another connection.
  const bool replayable = parser.is_done();
  auto upstream_failed = [&](const boost::system::error_code& ec, std::string_view when) -> Outcome {
    if (call->client_gone) {
      abandon(call);
      return Outcome::Done;
    }
    if (reused && replayable && !call->answer_started) return Outcome::RetryOnFreshConnection;
    call->connection->close();
    call->connection.reset();
    if (call->answer_started) {
      log_line("proxy: answer from upstream of " + call->upstream.destination_id + " cut short: " + reason(ec));
      call->finish(false);
    } else {
      call->respond(502, std::string(when) + ": " + reason(ec));
    }
    return Outcome::Done;
  };

  const auto sent_at = Clock::now();
  bhttp::request_serializer<bhttp::buffer_body> serializer{request};
  request.body().data = nullptr;
  request.body().size = 0;
  request.body().more = true;
  {
    auto [ec, ignored] = co_await bhttp::async_write_header(stream, serializer, nothrow);
    (void)ignored;
    if (ec) co_return upstream_failed(ec, "closed the connection");
  }
  auto send_piece = [&](const char* data, size_t size, bool more) -> asio::awaitable<boost::system::error_code> {
    request.body().data = const_cast<char*>(data);
    request.body().size = size;
    request.body().more = more;
    auto [ec, ignored] = co_await bhttp::async_write(stream, serializer, nothrow);
    (void)ignored;
    if (ec == bhttp::error::need_buffer) ec = {};
    co_return ec;
  };
  if (!prefix.empty()) {
    if (auto ec = co_await send_piece(prefix.data(), prefix.size(), true)) {
      co_return upstream_failed(ec, "closed the connection");
    }
  }
  while (!parser.is_done()) {
    auto piece = co_await read_client_piece(*call);
    if (!piece && is_malformed(piece.error())) {
      // What the upstream got of it is no request: the connection goes, and the query with it.
      drop_upstream_query(*call);
      refuse_malformed_body(*call, piece.error());
      co_return Outcome::Done;
    }
    if (!piece) {
      abandon(call);
      co_return Outcome::Done;
    }
    if (*piece == 0) continue;
    if (auto ec = co_await send_piece(call->in.data(), *piece, true)) co_return upstream_failed(ec, "closed the connection");
  }
  if (auto ec = co_await send_piece(nullptr, 0, false)) co_return upstream_failed(ec, "closed the connection");

  // The upstream works; the client is watched meanwhile.
  call->exchange->waiting_elsewhere = true;
  watch_client(call);
  auto executor = co_await asio::this_coro::executor;
  Deadline head_deadline(executor);
  bool head_expired = false;
  if (call->proxy->settings.head_timeout.count() > 0) {
    head_deadline.arm(call->proxy->settings.head_timeout, [&head_expired, target = call->connection.get()] {
      head_expired = true;
      target->close();
    });
  }
  // Beast reads as much as the buffer has room for, and no less than 512 bytes: a buffer sized
  // for a head would bring a large answer in half-kilobyte reads.
  call->connection->buffer.reserve(kPiece);
  std::optional<bhttp::response_parser<bhttp::buffer_body>> answer;
  const bool head_request = request.method() == bhttp::verb::head;
  for (;;) {
    answer.emplace();
    answer->body_limit(boost::none);
    if (head_request) answer->skip(true);
    auto [ec, ignored] = co_await bhttp::async_read_header(stream, call->connection->buffer, *answer, nothrow);
    (void)ignored;
    if (ec) {
      head_deadline.disarm();
      call->exchange->waiting_elsewhere = false;
      if (head_expired && !call->client_gone) {
        co_await end_watch(call);
        drop_upstream_query(*call);
        call->respond(504, "gave no answer within " + seconds_text(call->proxy->settings.head_timeout));
        co_return Outcome::Done;
      }
      if (!call->client_gone) co_await end_watch(call);
      co_return upstream_failed(ec, "closed the connection before answering");
    }
    const unsigned interim = answer->get().result_int();
    if (interim < 100 || interim >= 200 || interim == 101) break;
  }
  head_deadline.disarm();
  call->latency = Clock::now() - sent_at;
  call->status = answer->get().result_int();

  // The start of an error answer to a rewritten query, read before anything goes to the client:
  // a learned type may be stale (the table changed, or the session sees another one), and then
  // the query goes again as written, so that it never fails for the rewrite's sake.
  std::string held;
  if (rewritten && call->status >= 400 && !head_request) {
    answer->eager(true);
    while (!answer->is_done() && held.size() < kPiece) {
      answer->get().body().data = call->out.data();
      answer->get().body().size = call->out.size();
      auto [ec, ignored] = co_await bhttp::async_read_some(stream, call->connection->buffer, *answer, nothrow);
      (void)ignored;
      if (ec == bhttp::error::need_buffer) ec = {};
      if (call->client_gone) {
        abandon(call);
        co_return Outcome::Done;
      }
      if (ec) {
        co_await end_watch(call);
        co_return upstream_failed(ec, "closed the connection");
      }
      held.append(call->out.data(), call->out.size() - answer->get().body().size);
    }
    if (answer->is_done() && is_type_mismatch(answer->get(), held)) {
      co_await end_watch(call);
      if (call->client_gone) {
        abandon(call);
        co_return Outcome::Done;
      }
      call->exchange->waiting_elsewhere = false;
      if (answer->get().keep_alive() && call->connection->buffer.size() == 0) {
        call->proxy->give(pool_key(call->base), std::move(call->connection));
      } else {
        call->connection->close();
      }
      call->connection.reset();
      co_return Outcome::RetryAsWritten;
    }
  }

  bhttp::response<bhttp::buffer_body> response;
  response.version(11);
  response.result(call->status);
  copy_response_fields(answer->get(), response);
  if (!rewrite_summary.empty()) response.set("X-Quillet-Rewrites", rewrite_summary);
  const bool bodiless = head_request || call->status == 204 || call->status == 304;
  if (bodiless) {
    if (auto length = answer->get().find(bhttp::field::content_length); length != answer->get().end()) {
      response.set(bhttp::field::content_length, length->value());
    }
  } else if (const auto length = answer->content_length()) {
    response.content_length(*length);
  } else if (parser.get().version() >= 11) {
    response.chunked(true);
  }
  // An HTTP/1.0 client knows no chunked coding: an answer of unknown length goes to it raw, and
  // closing the connection marks its end.
  const bool delimited_by_close = !bodiless && !response.chunked() && !response.has_content_length();
  const bool client_keep_alive = parser.get().keep_alive() && !delimited_by_close;
  response.keep_alive(client_keep_alive);
  bhttp::response_serializer<bhttp::buffer_body> to_client{response};
  response.body().data = nullptr;
  response.body().size = 0;
  response.body().more = !bodiless;
  call->exchange->waiting_elsewhere = false;
  call->answer_started = true;
  auto client_failed = [&]() -> Outcome {
    call->client_gone = true;
    // Once the upstream's answer is complete its query is over, and a client that closed its
    // connection, typically as soon as it had read that answer, leaves nothing to stop there.
    if (answer->is_done()) call->query_id.clear();
    abandon(call);
    return Outcome::Done;
  };
  {
    auto [ec, ignored] = co_await bhttp::async_write_header(call->exchange->stream, to_client, nothrow);
    (void)ignored;
    if (ec || call->client_gone) co_return client_failed();
    ++call->exchange->moves;
  }
  if (!held.empty()) {
    response.body().data = held.data();
    response.body().size = held.size();
    response.body().more = true;
    auto [ec, ignored] = co_await bhttp::async_write(call->exchange->stream, to_client, nothrow);
    (void)ignored;
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec || call->client_gone) co_return client_failed();
    ++call->exchange->moves;
    call->bytes_out += held.size();
  }
  if (!bodiless) {
    // By default the parser stops after each chunk it reads, however much more the buffer holds:
    // with ClickHouse's 4 KiB chunks every piece relayed would be 4 KiB, a write and a wait each.
    // Eager, it fills the piece from what has come.
    answer->eager(true);
    while (!answer->is_done()) {
      answer->get().body().data = call->out.data();
      answer->get().body().size = call->out.size();
      call->exchange->waiting_elsewhere = true;
      auto [ec, ignored] = co_await bhttp::async_read_some(stream, call->connection->buffer, *answer, nothrow);
      (void)ignored;
      call->exchange->waiting_elsewhere = false;
      if (ec == bhttp::error::need_buffer) ec = {};
      if (call->client_gone) co_return client_failed();
      if (ec) {
        co_await end_watch(call);
        co_return upstream_failed(ec, "closed the connection");
      }
      const size_t bytes = call->out.size() - answer->get().body().size;
      if (bytes == 0) continue;
      response.body().data = call->out.data();
      response.body().size = bytes;
      response.body().more = true;
      auto [write_error, written] = co_await bhttp::async_write(call->exchange->stream, to_client, nothrow);
      (void)written;
      if (write_error == bhttp::error::need_buffer) write_error = {};
      if (write_error || call->client_gone) co_return client_failed();
      ++call->exchange->moves;
      call->bytes_out += bytes;
    }
    response.body().data = nullptr;
    response.body().size = 0;
    response.body().more = false;
    auto [ec, ignored] = co_await bhttp::async_write(call->exchange->stream, to_client, nothrow);
    (void)ignored;
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec || call->client_gone) co_return client_failed();
    ++call->exchange->moves;
  }

  co_await end_watch(call);
  if (call->client_gone) co_return client_failed();
  // The connection serves another request only when this one ended cleanly where both sides
  // agree it did.
  if (answer->is_done() && answer->get().keep_alive() && call->connection->buffer.size() == 0) {
    call->proxy->give(pool_key(call->base), std::move(call->connection));
  } else {
    call->connection->close();
    call->connection.reset();
  }
  call->finish(client_keep_alive);
  co_return Outcome::Done;
}

// Whether a request's body is plain SQL the proxy may read: not compressed, not a form of the
// client's own, not ClickHouse's own block compression.
bool body_is_plain_sql(const bhttp::fields& head, std::string_view raw_query) {
  if (head.find(bhttp::field::content_encoding) != head.end()) return false;
  if (auto type = head.find(bhttp::field::content_type); type != head.end()) {
    const std::string_view value(type->value().data(), type->value().size());
    if (value.size() >= 10 && beast::iequals(value.substr(0, 10), "multipart/")) return false;
  }
  const auto decompress = query_parameter(raw_query, "decompress");
  return !decompress || decompress->empty() || *decompress == "0";
}

// Who asks for a table's types: what a DESCRIBE sent on the client's behalf carries of its
// request (credentials, database, session, nothing else), and the parts of the cache's key.
struct Asker {
  Credentials credentials;
  std::optional<std::string> database;        // the `database` parameter
  std::optional<std::string> database_field;  // X-ClickHouse-Database
  std::vector<std::string> session_parameters;  // session_id, session_check, session_timeout, encoded
  std::string session_id;
  std::string identity;  // the credentials' keyed hash
  std::string database_in_effect;
};

Asker asker_of(const bhttp::fields& head, std::string_view raw_query, const IdentityHasher& identities) {
  Asker asker;
  asker.credentials = credentials_of(head, raw_query);
  asker.identity = identities.identity(asker.credentials);
  asker.database = query_parameter(raw_query, "database");
  if (auto field = head.find("X-ClickHouse-Database"); field != head.end()) {
    asker.database_field = std::string(field->value());
  }
  // Either may name it; both are part of the key, so that neither can stand for the other.
  asker.database_in_effect = asker.database.value_or("");
  asker.database_in_effect += '\0';
  asker.database_in_effect += asker.database_field.value_or("");
  for (const std::string_view name : {"session_id", "session_check", "session_timeout"}) {
    auto value = query_parameter(raw_query, name);
    if (!value) continue;
    if (name == "session_id") asker.session_id = *value;
    std::string parameter(name);
    parameter += '=';
    url::percent_encode(*value, url::EncodeSet::kComponent, parameter);
    asker.session_parameters.push_back(std::move(parameter));
  }
  return asker;
}

std::string types_key(const std::string& destination_id, const Asker& asker, std::string_view table) {
  return TypeCache::key({destination_id, asker.identity, asker.database_in_effect, asker.session_id, table});
}

// DESCRIBE TABLE upstream as the client, in its session if it has one, so that the types are
// the ones its query will meet; on the connection's executor, within the describe timeout and
// the destination's share of DESCRIBEs. The answer's TabSeparated text, or why there is none.
asio::awaitable<std::expected<std::string, std::string>> describe_upstream(std::shared_ptr<Proxy::State> proxy,
                                                                           url::Url base, std::string destination_id,
                                                                           std::shared_ptr<const Asker> asker,
                                                                           std::string table) {
  if (!proxy->begin_describe(destination_id)) co_return std::unexpected("too many DESCRIBEs in flight");
  struct Place {
    Proxy::State& proxy;
    const std::string& destination_id;
    ~Place() { proxy.end_describe(destination_id); }
  } place{*proxy, destination_id};

  std::string parameters;
  auto add = [&parameters](std::string_view parameter) {
    if (!parameters.empty()) parameters += '&';
    parameters += parameter;
  };
  for (const auto& parameter : asker->credentials.parameters) add(parameter);
  if (asker->database) {
    std::string parameter = "database=";
    url::percent_encode(*asker->database, url::EncodeSet::kComponent, parameter);
    add(parameter);
  }
  for (const auto& parameter : asker->session_parameters) add(parameter);
  auto fields = asker->credentials.fields;
  if (asker->database_field) fields.emplace_back("X-ClickHouse-Database", *asker->database_field);
  fields.emplace_back("Content-Type", "text/plain; charset=utf-8");
  std::string statement = "DESCRIBE TABLE ";
  statement += table;
  statement += " FORMAT TabSeparated";
  const auto& settings = proxy->settings;
  auto answer = co_await proxy->fetch(base, upstream_target(base, "", parameters), std::move(fields),
                                      std::move(statement), settings.describe_timeout, settings.max_describe_bytes);
  if (!answer) co_return std::unexpected(answer.error());
  if (answer->status != 200) {
    // Only the code: the body is the server's, and the reason goes into a header.
    if (answer->body.starts_with("Code: 373,")) co_return std::unexpected("the session is busy");
    co_return std::unexpected("the upstream answered " + std::to_string(answer->status));
  }
  co_return std::move(answer->body);
}

// A look at the request's SQL on a worker: the rewrite, or the table whose types must be learned
// first, or why the request goes as written.
struct Look {
  std::optional<UpstreamRewrite> rewrite;
  std::optional<std::string> table;  // to DESCRIBE; then `rewrite` is empty
  std::string types_key;             // the entry whose types the rewrite used
  std::string note;                  // for X-Quillet-Rewrites when nothing was moved
};

std::string not_learned(std::string_view why) {
  std::string note = "in_list_to_temp_table=0 (column types not learned: ";
  note += why;
  note += ')';
  return note;
}

asio::awaitable<void> forward(std::shared_ptr<Call> call) {
  auto& exchange = *call->exchange;
  auto& parser = exchange.parser;
  const auto& head = parser.get();
  exchange.stream.expires_never();
  parser.body_limit(boost::none);
  // A chunked upload's pieces fill the buffer whole, not one chunk at a time (see relay).
  parser.eager(true);
  // The answer goes out as a head and then pieces, each as soon as it comes: Nagle's algorithm
  // would hold a small piece back until the client acknowledged the last, which a client
  // delaying its acknowledgements makes 40 ms for a short answer.
  boost::system::error_code ignored;
  exchange.stream.socket().set_option(tcp::no_delay(true), ignored);
  call->watch_ended.emplace(co_await asio::this_coro::executor);

  auto parsed = url::parse(call->upstream.base_url);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || !parsed->host) {
    call->respond(502, "has no usable URL");
    co_return;
  }
  call->base = std::move(*parsed);

  std::vector<std::string> extra;
  if (!runs_query(head.method_string(), call->rest, call->raw_query)) {
    // Nothing to stop if the client leaves.
  } else if (auto given = query_parameter(call->raw_query, "query_id")) {
    call->query_id = std::move(*given);
  } else {
    call->query_id = fresh_query_id();
    extra.push_back("query_id=" + call->query_id);
  }
  const std::vector<std::string> extra_as_written = extra;

  // A POST's SQL, read whole when it may be rewritten; whatever was read goes first.
  std::string prefix;
  std::optional<UpstreamRewrite> rewrite;
  std::string summary;
  std::string used_types;
  std::shared_ptr<std::string> as_written;  // the SQL as it came, kept while a rewrite of it is on its way
  std::string raw_query = call->raw_query;
  if (head.method() == bhttp::verb::post && call->upstream.min_in_list_items > 0 &&
      body_is_plain_sql(head, call->raw_query)) {
    const std::string url_query = query_parameter(call->raw_query, "query").value_or("");
    std::optional<bool> insert;
    if (!url_query.empty()) insert = starts_with_insert(url_query, true);
    const uint64_t limit = call->proxy->settings.max_sql_bytes;
    // The SQL read here is held like a body the transport reads: counted against the server's
    // budget and the caller's share before it is read (as it arrives when its length is not
    // announced), refused with 503 past either. An announced length too long to be rewritten
    // is not read here at all.
    const auto length = parser.content_length();
    const bool too_long = length && *length > limit - std::min<uint64_t>(url_query.size(), limit);
    uint64_t held = 0;
    auto refuse_busy = [&](const std::string& reason) { call->respond(503, reason, "1"); };
    if (length && !too_long) {
      if (auto counted = exchange.hold(*length); !counted) {
        refuse_busy(counted.error());
        co_return;
      }
      held = *length;
    }
    while (!too_long && !parser.is_done() && prefix.size() <= limit && !insert.value_or(false)) {
      auto piece = co_await read_client_piece(*call);
      if (!piece && is_malformed(piece.error())) {
        refuse_malformed_body(*call, piece.error());
        co_return;
      }
      if (!piece) {
        call->status = kClientGone;
        call->finish(false);
        co_return;
      }
      if (!length) {
        if (auto counted = exchange.hold(*piece); !counted) {
          refuse_busy(counted.error());
          co_return;
        }
        held += *piece;
      }
      prefix.append(call->in.data(), *piece);
      if (url_query.empty() && !insert) insert = starts_with_insert(prefix, parser.is_done());
    }
    // An INSERT is not read on: what was counted for the rest of its announced length is not held.
    if (held > prefix.size()) exchange.release(held - prefix.size());
    if (url_query.empty() && !insert) insert = starts_with_insert(prefix, true);
    if (parser.is_done() && !insert.value_or(false) && url_query.size() + prefix.size() <= limit) {
      auto body = std::make_shared<std::string>(std::move(prefix));
      auto proxy = call->proxy;
      auto asker = std::make_shared<const Asker>(asker_of(head, call->raw_query, proxy->identities));
      auto url_parameters = std::make_shared<const std::vector<std::string>>(parameter_names(call->raw_query));
      const uint64_t min_items = call->upstream.min_in_list_items;
      call->exchange->waiting_elsewhere = true;
      // Named, not a temporary of the co_await expression, which this compiler may destroy twice.
      const std::string destination_id = call->upstream.destination_id;
      // On a worker: the rewrite with the types known, asking `known` for them. The SQL is read
      // again once they are learned; reading it costs less than a round trip.
      auto plan = [body, url_query, min_items, url_parameters](
                      const std::function<std::optional<TableColumns>(std::string_view, Look&)>& known) {
        Look look;
        try {
          look.rewrite = rewrite_for_upstream(
              url_query, *body, min_items, [&](std::string_view table) { return known(table, look); },
              *url_parameters);
        } catch (const std::exception& e) {
          log_line(std::string("proxy: rewriting failed, the request goes as it came: ") + e.what());
          look = Look{};
        }
        if (look.table) look.rewrite.reset();
        return look;
      };
      std::function<Look()> first = [plan, proxy, asker, destination_id] {
        return plan([&](std::string_view table, Look& look) {
          auto key = types_key(destination_id, *asker, table);
          auto columns = proxy->types.find(key);
          if (columns) {
            look.types_key = std::move(key);
          } else {
            look.table = std::string(table);
          }
          return columns;
        });
      };
      Look look = co_await on_workers(proxy->workers, std::move(first));
      if (look.table) {
        // The DESCRIBE waits on the upstream here, on the connection's executor, never on a worker.
        auto learned = co_await describe_upstream(proxy, call->base, destination_id, asker, *look.table);
        if (!learned) {
          look = Look{};
          look.note = not_learned(learned.error());
        } else {
          auto answer = std::make_shared<std::string>(std::move(*learned));
          std::function<Look()> second = [plan, proxy, asker, destination_id, answer] {
            auto columns = parse_describe(*answer);
            if (!columns) {
              Look unread;
              unread.note = not_learned("the DESCRIBE answer cannot be read");
              return unread;
            }
            return plan([&](std::string_view table, Look& learned_look) {
              learned_look.types_key = types_key(destination_id, *asker, table);
              proxy->types.store(learned_look.types_key, *columns);
              return std::optional<TableColumns>(*columns);
            });
          };
          look = co_await on_workers(proxy->workers, std::move(second));
        }
      }
      call->exchange->waiting_elsewhere = false;
      rewrite = std::move(look.rewrite);
      if (rewrite) {
        as_written = std::move(body);
        prefix = std::move(rewrite->body);
        summary = rewrite->summary;
        used_types = std::move(look.types_key);
        if (rewrite->drop_query_parameter) raw_query = without_parameter(raw_query, "query");
        for (const auto& [name, value] : rewrite->parameters) {
          std::string parameter;
          url::percent_encode(name, url::EncodeSet::kComponent, parameter);
          parameter += '=';
          url::percent_encode(value, url::EncodeSet::kComponent, parameter);
          extra.push_back(std::move(parameter));
        }
        if (call->proxy->events.lists_rewritten) {
          call->proxy->events.lists_rewritten(call->upstream.workspace, call->upstream.destination_id, rewrite->lists);
        }
      } else {
        prefix = std::move(*body);
        summary = std::move(look.note);
      }
    }
  }

  bhttp::request<bhttp::buffer_body> request;
  auto prepare = [&] {
    request = {};
    request.version(11);
    request.method_string(head.method_string());
    request.target(upstream_target(call->base, call->rest, raw_query, extra));
    copy_request_fields(head, request, host_field(call->base), exchange.head.peer_address,
                        exchange.head.from_trusted_proxy);
    if (rewrite) {
      request.set(bhttp::field::content_type, rewrite->content_type);
      request.content_length(prefix.size());
    } else if (as_written) {
      request.content_length(prefix.size());
    } else if (const auto length = parser.content_length()) {
      request.content_length(*length);
    } else if (parser.chunked()) {
      request.chunked(true);
    }
    request.keep_alive(true);
  };
  prepare();

  const std::string key = pool_key(call->base);
  for (bool fresh = false;;) {
    std::unique_ptr<Connection> connection = fresh ? nullptr : call->proxy->take(key);
    const bool reused = connection != nullptr;
    if (!connection) {
      // While connecting, a client that leaves is noticed on the next read or write.
      call->exchange->waiting_elsewhere = true;
      auto made = co_await call->proxy->connect(call->base);
      call->exchange->waiting_elsewhere = false;
      if (!made) {
        call->respond(made.error().status, made.error().cause);
        co_return;
      }
      connection = std::move(*made);
    }
    call->connection = std::move(connection);
    const bool rewritten = rewrite.has_value();
    const Outcome outcome =
        call->connection->secure
            ? co_await relay(call, *call->connection->secure, reused, request, prefix, summary, rewritten)
            : co_await relay(call, *call->connection->plain, reused, request, prefix, summary, rewritten);
    if (outcome == Outcome::Done) break;
    if (outcome == Outcome::RetryAsWritten) {
      // The learned type is not the one the server meets: forgotten, and the query goes as it came.
      call->proxy->types.forget(used_types);
      rewrite.reset();
      prefix = std::move(*as_written);
      raw_query = call->raw_query;
      extra = extra_as_written;
      summary = kSentAgainAsWritten;
      prepare();
      fresh = false;
      continue;
    }
    call->connection->close();
    call->connection.reset();
    fresh = true;
  }
}

}  // namespace

Proxy::Proxy(ProxySettings settings, http::WorkerPool& workers, AddressCheck address_check, ProxyEvents events)
    : state_(std::make_shared<State>(settings, workers, std::move(address_check), std::move(events))) {}

Proxy::~Proxy() = default;

size_t Proxy::pending_kills() const { return state_->pending_kills.load(); }

void Proxy::serve(std::shared_ptr<http::Exchange> exchange, Upstream upstream, std::string rest, std::string raw_query) {
  auto call = std::make_shared<Call>();
  call->proxy = state_;
  call->exchange = std::move(exchange);
  call->upstream = std::move(upstream);
  call->rest = std::move(rest);
  call->raw_query = std::move(raw_query);
  auto executor = call->exchange->stream.get_executor();
  asio::co_spawn(executor, forward(call), [call](std::exception_ptr failure) {
    if (!failure || call->ended) return;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      log_line(std::string("proxy: request to upstream of ") + call->upstream.destination_id + " failed: " + e.what());
    } catch (...) {
    }
    call->stop_watching = true;
    boost::system::error_code ignored;
    call->client().cancel(ignored);
    if (call->connection) call->connection->close();
    if (call->answer_started) {
      call->finish(false);
    } else {
      call->respond(502, "could not be reached: internal error");
    }
  });
}

}  // namespace quillet::server::proxy
