#include "http/session.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <sys/ioctl.h>

#include <algorithm>
#include <string_view>

#include "http/client_address.h"
#include "http/framing.h"
#include "http/head_limit.h"
#include "http/log.h"

namespace quillet::server::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;

namespace {

// Beast reads at most 64 KiB at a time whatever the buffer holds.
constexpr size_t kBodyReadSize = 64 * 1024;
constexpr size_t kHeadReadSize = 4096;
constexpr auto kLingerTimeout = std::chrono::seconds(5);

std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

// Method and path only: headers, where keys travel, and query strings, which can carry credentials
// and SQL (a proxied ClickHouse request's `password` and `query`), never reach the log.
void log_request(const std::string& remote, const std::string& method, std::string_view path, unsigned status,
                 size_t bytes, std::chrono::steady_clock::duration elapsed) {
  log_access({.remote = remote, .method = method, .path = path, .status = status, .bytes = bytes, .elapsed = elapsed});
}

// What the handler sees of a request; the body is moved in only once it has been read.
Request request_of(const bhttp::request_header<>& message, const std::string& peer, const Settings& settings) {
  Request request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  if (auto it = message.find("x-api-key"); it != message.end()) request.api_key = std::string(it->value());
  if (auto it = message.find("x-workspace"); it != message.end()) request.workspace = std::string(it->value());
  request.peer_address = peer;
  request.client_address = client_address(peer, message, settings.trusted_proxies);
  request.from_trusted_proxy = settings.trusted_proxies.contains(peer);
  request.via_proxy = message.find(kProxyMarkField) != message.end();
  return request;
}

bool expects_continue(const bhttp::request<bhttp::string_body>& message) {
  if (message.version() < 11) return false;
  auto it = message.find(bhttp::field::expect);
  return it != message.end() && beast::iequals(it->value(), "100-continue");
}

}  // namespace

Session::Session(net::ip::tcp::socket socket, std::shared_ptr<Transport> transport)
    : stream_(std::move(socket), transport->settings.tls ? transport->settings.tls->current() : nullptr),
      idle_watch_(stream_.get_executor()), transport_(std::move(transport)) {
  beast::error_code ec;
  // An answer can leave in more than one write (a head, then pieces of a streamed body): with
  // Nagle's algorithm on, the second would wait for the client's delayed acknowledgement.
  stream_.socket().set_option(net::ip::tcp::no_delay(true), ec);
  const auto endpoint = stream_.socket().remote_endpoint(ec);
  remote_ = ec ? "-" : endpoint.address().to_string();
}

Session::~Session() {
  end_request();
  --transport_->connections;
}

void Session::start() {
  net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
    self->watch_idleness();
    if (!self->stream_.secure()) return self->read_request();
    self->stream_.expires_after(self->transport_->settings.head_timeout);
    self->stream_.async_handshake([self](beast::error_code ec) {
      if (ec) return self->close();
      ++self->moves_;
      self->read_request();
    });
  });
}

void Session::stop() {
  net::post(stream_.get_executor(), [self = shared_from_this()] {
    self->stopping_ = true;
    if (!self->busy_) self->close();
  });
}

void Session::read_request() {
  busy_ = false;
  if (stopping_) return close();
  parser_.emplace();
  parser_->header_limit(transport_->settings.max_head_bytes);
  // Each request's limit comes from the handler once its head is read.
  parser_->body_limit(boost::none);
  // Bytes already here (a request sent right behind the last) start the head's clock at once.
  head_deadline_.reset();
  if (buffer_.size() > 0) head_deadline_ = std::chrono::steady_clock::now() + transport_->settings.head_timeout;
  read_head();
}

// The head is read piece by piece: the wait for its first byte is bounded by the idle watch
// (a keep-alive connection at rest), the rest of it by the head timeout as well. Beast's own
// read of a head would wait for all of it and not say when its first byte came.
void Session::read_head() {
  if (buffer_.size() > 0) {
    beast::error_code ec;
    const size_t used = parser_->put(buffer_.data(), ec);
    // Judged from the bytes as they came, before any of them are let go.
    if (ec == bhttp::error::header_limit) return refuse_head();
    buffer_.consume(used);
    if (ec && ec != bhttp::error::need_more) {
      if (!answer_read_error(ec)) close();
      return;
    }
    if (parser_->is_header_done()) return on_header();
  }
  if (head_deadline_) stream_.expires_at(*head_deadline_);
  else stream_.expires_never();
  stream_.async_read_some(buffer_.prepare(kHeadReadSize),
                          [self = shared_from_this()](beast::error_code ec, size_t bytes) { self->on_head(ec, bytes); });
}

// A connection that ends or times out before a whole head has come gets no answer.
void Session::on_head(beast::error_code ec, size_t bytes) {
  if (ec) return close();
  ++moves_;
  buffer_.commit(bytes);
  if (!head_deadline_) head_deadline_ = std::chrono::steady_clock::now() + transport_->settings.head_timeout;
  read_head();
}

void Session::on_header() {
  busy_ = true;
  in_progress_ = true;
  ++transport_->requests_in_progress;
  started_ = std::chrono::steady_clock::now();
  auto& message = parser_->get();
  if (auto refusal = framing_refusal(message)) return refuse(std::move(*refusal));

  Decision decision = transport_->handler.admit(request_of(message, remote_, transport_->settings));
  if (decision && decision->later) {
    // The handler decides elsewhere; the connection waits on it, not on the client, meanwhile.
    auto later = std::move(decision->later);
    handling_ = true;
    stream_.expires_never();
    return later([self = shared_from_this()](Decision decided) {
      net::post(self->stream_.get_executor(), [self, decided = std::move(decided)]() mutable {
        self->handling_ = false;
        self->on_admission(std::move(decided));
      });
    });
  }
  on_admission(std::move(decision));
}

void Session::on_admission(Decision admission) {
  auto& message = parser_->get();
  if (admission && admission->later) {
    return refuse(error_response(500, "internal error"));  // a decision put off twice: a handler's fault
  }
  if (!admission) {
    // Nothing of the request left unread: the connection can carry the next one.
    if (parser_->is_done()) {
      return answer(std::move(admission.error()), std::string(message.method_string()),
                    std::string(message.target()), message.keep_alive());
    }
    return refuse(std::move(admission.error()));
  }
  admission_ = *admission;
  if (admission_.streamed) {
    if (!expects_continue(message)) return lend();
    continue_ = {bhttp::status::continue_, message.version()};
    stream_.expires_never();
    return bhttp::async_write(stream_, continue_, [self = shared_from_this()](beast::error_code write_ec, size_t) {
      if (write_ec) return self->close();
      ++self->moves_;
      self->lend();
    });
  }
  if (const auto length = parser_->content_length()) {
    if (*length > admission_.body_limit) return refuse(error_response(413, "request body too large"));
    if (!hold(*length)) return;
    // Room to parse the body where it lies; the body reader's own reservation keeps it.
    message.body().reserve(*length + kBodyPadding);
  }
  parser_->body_limit(admission_.body_limit);
  if (parser_->is_done()) return on_request();
  if (!expects_continue(message)) return read_body();

  continue_ = {bhttp::status::continue_, message.version()};
  stream_.expires_never();
  bhttp::async_write(stream_, continue_, [self = shared_from_this()](beast::error_code write_ec, size_t) {
    if (write_ec) return self->close();
    ++self->moves_;
    self->read_body();
  });
}

// Counts body bytes in the transport's total and the caller's share; past either the request is
// refused with 503 and the rest of its body never read.
bool Session::hold(uint64_t bytes) {
  auto held = count_held(bytes);
  if (held) return true;
  const auto& head = parser_->get();
  Response busy = error_response(503, held.error());
  busy.retry_after = "1";
  answer(std::move(busy), std::string(head.method_string()),
         std::string(head.target()), false);
  return false;
}

std::expected<void, std::string> Session::count_held(uint64_t bytes) {
  if (!transport_->hold(bytes)) return std::unexpected("server busy: too much request data in flight");
  if (admission_.share && !admission_.share->hold(bytes)) {
    transport_->release(bytes);
    return std::unexpected("server busy: too much request data in flight from this caller");
  }
  held_ += bytes;
  return {};
}

void Session::uncount_held(uint64_t bytes) {
  bytes = std::min(bytes, held_);
  transport_->release(bytes);
  if (admission_.share) admission_.share->release(bytes);
  held_ -= bytes;
}

void Session::read_body() {
  // The buffer reads at most its free capacity (and never less than 512 bytes) at a time; sized
  // for the header alone, a large body would come in half-kilobyte reads, a syscall, a timer
  // and a reactor round each.
  buffer_.reserve(kBodyReadSize);
  stream_.expires_never();
  bhttp::async_read_some(stream_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code ec, size_t) { self->on_body(ec); });
}

void Session::on_body(beast::error_code ec) {
  if (ec) {
    if (!answer_read_error(ec)) close();
    return;
  }
  ++moves_;
  // A body of unannounced length is counted as it arrives.
  if (const size_t size = parser_->get().body().size(); size > held_ && !hold(size - held_)) return;
  if (!parser_->is_done()) return read_body();
  on_request();
}

void Session::on_request() {
  started_ = std::chrono::steady_clock::now();
  auto& message = parser_->get();
  Request request = request_of(message, remote_, transport_->settings);
  request.admitted = admission_.admitted;
  request.body = std::move(message.body());
  bytes_in_ = request.body.size();
  const bool keep_alive = message.keep_alive();
  handling_ = true;
  // For the access log; the handler takes the request.
  std::string method = request.method;
  std::string target = request.target;
  if (admission_.runner) {
    auto respond = [self = shared_from_this(), method, target, keep_alive](Response response) mutable {
      net::post(self->stream_.get_executor(), [self, response = std::move(response), method = std::move(method),
                                               target = std::move(target), keep_alive]() mutable {
        self->answer(std::move(response), std::move(method), std::move(target), keep_alive);
      });
    };
    const bool taken = admission_.runner([self = shared_from_this(), request = std::move(request), respond]() mutable {
      respond(self->transport_->handler.handle(std::move(request)));
    });
    if (taken) return;
    Response busy = error_response(503, "server busy: try again later");
    return answer(Response{busy.status, std::move(busy.content_type), std::move(busy.body), {}, "1"},
                  std::move(method), std::move(target), keep_alive);
  }
  if (!admission_.heavy) {
    Response response = transport_->handler.handle(std::move(request));
    return answer(std::move(response), std::move(method), std::move(target), keep_alive);
  }
  // Off the threads that move bytes; the answer is written back on this connection's strand.
  transport_->workers.submit([self = shared_from_this(), request = std::move(request), method = std::move(method),
                              target = std::move(target), keep_alive]() mutable {
    Response response = self->transport_->handler.handle(std::move(request));
    net::post(self->stream_.get_executor(), [self, response = std::move(response), method = std::move(method),
                                             target = std::move(target), keep_alive]() mutable {
      self->answer(std::move(response), std::move(method), std::move(target), keep_alive);
    });
  });
}

// The Exchange's closures hold this session, so it lives as long as the handler keeps them.
void Session::lend() {
  stream_parser_.emplace(std::move(*parser_));
  parser_.reset();
  stream_parser_->body_limit(boost::none);
  stream_.expires_never();
  Request head = request_of(stream_parser_->get(), remote_, transport_->settings);
  head.admitted = admission_.admitted;
  auto self = shared_from_this();
  auto exchange = std::make_shared<Exchange>(Exchange{
      stream_,
      buffer_,
      *stream_parser_,
      std::move(head),
      [self](StreamEnd end) {
        net::dispatch(self->stream_.get_executor(), [self, end] { self->take_back(end); });
      },
      [self](Response response) {
        net::dispatch(self->stream_.get_executor(), [self, response = std::move(response)]() mutable {
          self->moves_ = self->total_moves();
          self->lent_.reset();
          const auto& message = self->stream_parser_->get();
          std::string method(message.method_string());
          std::string path(path_of(message.target()));
          const bool keep_alive = message.keep_alive() && self->stream_parser_->is_done();
          self->stream_parser_.reset();
          self->bytes_in_ = 0;
          self->answer(std::move(response), std::move(method), std::move(path), keep_alive);
        });
      },
  });
  // Run on this connection's executor, as the handler's reads and writes do.
  exchange->hold = [self](uint64_t bytes) { return self->count_held(bytes); };
  exchange->release = [self](uint64_t bytes) { self->uncount_held(bytes); };
  lent_ = exchange;
  transport_->handler.stream(std::move(exchange));
}

void Session::take_back(StreamEnd end) {
  moves_ = total_moves();
  lent_.reset();
  const auto& message = stream_parser_->get();
  const std::string method(message.method_string());
  const std::string_view path = path_of(message.target());
  log_request(remote_, method, path, end.status, end.bytes_out, std::chrono::steady_clock::now() - started_);
  transport_->handler.record(method, path, end.status, end.bytes_in, end.bytes_out);
  keep_alive_ = end.keep_alive && stream_parser_->is_done() && !stopping_ && !closed_;
  stream_parser_.reset();
  end_request();
  if (closed_) return;
  if (keep_alive_) return read_request();
  linger();
}

uint64_t Session::total_moves() const {
  uint64_t moves = moves_;
  if (auto exchange = lent_.lock()) moves += exchange->moves;
  return moves;
}

bool Session::answer_read_error(beast::error_code ec) {
  if (ec == bhttp::error::body_limit) {
    refuse(error_response(413, "request body too large"));
    return true;
  }
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
      ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
    answer(error_response(400, "malformed HTTP request"), "", "", false);
    return true;
  }
  return false;
}

void Session::refuse_head() {
  const auto data = buffer_.data();
  const std::string_view received(static_cast<const char*>(data.data()), data.size());
  const size_t limit = transport_->settings.max_head_bytes;
  auto head = head_too_large(received, limit);
  started_ = std::chrono::steady_clock::now();
  Response response =
      transport_->handler.refuse_head(head.target, head.status, head_too_large_message(head.status, limit));
  answer(std::move(response), std::move(head.method), std::move(head.target), false);
}

void Session::refuse(Response response) {
  const auto& head = parser_->get();
  answer(std::move(response), std::string(head.method_string()), std::string(head.target()), false);
}

void Session::answer(Response response, std::string method, std::string target, bool keep_alive) {
  handling_ = false;
  keep_alive_ = keep_alive && !stopping_;
  response_ = {};
  response_.version(11);
  response_.result(response.status);
  response_.set(bhttp::field::content_type, response.content_type);
  if (!response.allow.empty()) response_.set(bhttp::field::allow, response.allow);
  if (!response.retry_after.empty()) response_.set(bhttp::field::retry_after, response.retry_after);
  response_.body() = std::move(response.body);
  response_.keep_alive(keep_alive_);
  response_.prepare_payload();
  log_request(remote_, method, path_of(target), response.status, response_.body().size(),
             std::chrono::steady_clock::now() - started_);
  transport_->handler.record(method, path_of(target), response.status, bytes_in_, response_.body().size());
  bytes_in_ = 0;
  serializer_.emplace(response_);
  write_answer();
}

// One piece at a time: a slow reader that keeps taking the answer is never cut.
void Session::write_answer() {
  stream_.expires_never();
  bhttp::async_write_some(stream_, *serializer_, [self = shared_from_this()](beast::error_code ec, size_t) {
    if (!ec) ++self->moves_;
    self->on_write(ec);
  });
}

// Idleness is judged by looking, once per timeout, whether anything moved since the last look,
// rather than by a deadline on each read and write: a write waits until a third of the socket's
// send buffer is free, which at a slow reader's pace can take longer than the timeout while
// bytes keep leaving the buffer, and a server kept from running for a moment must not take its
// own delay for the client's. Moving means: a read or write completed, the kernel's queue of
// unsent and unacknowledged bytes shrank, or received bytes wait to be read. The handler's own
// time is not the client's idleness.
void Session::watch_idleness() {
  watched_moves_ = total_moves();
  watched_queue_ = socket_queue(TIOCOUTQ);
  idle_watch_.expires_after(transport_->settings.idle_timeout);
  idle_watch_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec || self->closed_) return;
    bool excused = self->handling_;
    if (auto exchange = self->lent_.lock()) excused = exchange->waiting_elsewhere;
    const bool moved = self->total_moves() != self->watched_moves_ || self->socket_queue(TIOCOUTQ) < self->watched_queue_ ||
                       self->socket_queue(FIONREAD) > 0;
    if (!moved && !excused) return self->close();
    self->watch_idleness();
  });
}

uint64_t Session::socket_queue(unsigned long request) {
  int bytes = 0;
  if (::ioctl(stream_.socket().native_handle(), request, &bytes) != 0 || bytes < 0) return 0;
  return static_cast<uint64_t>(bytes);
}

void Session::on_write(beast::error_code ec) {
  if (ec) return close();
  if (!serializer_->is_done()) return write_answer();
  serializer_.reset();
  response_ = {};
  end_request();
  if (keep_alive_) return read_request();
  linger();
}

void Session::end_request() {
  uncount_held(held_);
  // Whatever the caller's share counts for this request ends with it.
  admission_.share.reset();
  admission_.admitted.reset();
  if (in_progress_) --transport_->requests_in_progress;
  in_progress_ = false;
}

// Closing while the client still sends (an oversized body, say) would reset the connection
// and could destroy the answer before the client reads it; read what comes for a moment first.
void Session::linger() {
  idle_watch_.cancel();
  stream_.expires_after(kLingerTimeout);
  if (!stream_.secure()) return half_close();
  // TLS says it ends first, so that a client reading to the end sees the end as meant; a client
  // that still sends gets its bytes read and dropped below the TLS layer.
  stream_.async_shutdown([self = shared_from_this()](beast::error_code) { self->half_close(); });
}

void Session::half_close() {
  beast::error_code ignored;
  stream_.socket().shutdown(net::ip::tcp::socket::shutdown_send, ignored);
  drain();
}

void Session::drain() {
  stream_.tcp().async_read_some(net::buffer(scratch_), [self = shared_from_this()](beast::error_code ec, size_t) {
    if (ec) return self->close();
    self->drain();
  });
}

void Session::close() {
  closed_ = true;
  idle_watch_.cancel();
  beast::error_code ignored;
  stream_.socket().shutdown(net::ip::tcp::socket::shutdown_both, ignored);
  stream_.close();
}

}  // namespace quillet::server::http
