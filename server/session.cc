#include "session.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <cstdio>
#include <string_view>

#include "api/api.h"

namespace quillet::server {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;

namespace {

constexpr auto kIdleTimeout = std::chrono::seconds(60);
// Beast reads at most 64 KiB at a time whatever the buffer holds.
constexpr size_t kBodyReadSize = 64 * 1024;
constexpr auto kLingerTimeout = std::chrono::seconds(5);
constexpr uint32_t kHeaderLimit = 64 * 1024;

// Method and path only: headers, where keys travel, never reach the log.
void log_access(const std::string& remote, const std::string& method, const std::string& target, unsigned status,
                size_t bytes, std::chrono::steady_clock::duration elapsed) {
  std::string line = remote;
  line += ' ';
  line += method.empty() ? "-" : method;
  line += ' ';
  line += target.empty() ? "-" : target;
  line += ' ';
  line += std::to_string(status);
  line += ' ';
  line += std::to_string(bytes);
  char ms[32];
  std::snprintf(ms, sizeof ms, " %.1fms\n",
                static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count()) / 1000.0);
  line += ms;
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// What the endpoints see of a request; the body is moved in only once it has been read.
Request request_of(http::request<http::string_body>& message, const std::string& peer_address) {
  Request request;
  request.peer_address = peer_address;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  if (auto it = message.find("x-api-key"); it != message.end()) request.api_key = std::string(it->value());
  if (auto it = message.find("x-workspace"); it != message.end()) request.workspace = std::string(it->value());
  return request;
}

// Only a last coding of "chunked" marks where a request body ends. Any other Transfer-Encoding
// leaves that end to guesswork, and a peer that guesses otherwise would take the bytes after
// the head for a request of its own: such a request is refused and its connection closed.
bool framing_is_ambiguous(const http::request<http::string_body>& message) {
  auto [first, last] = message.equal_range(http::field::transfer_encoding);
  if (first == last) return false;
  bool last_is_chunked = false;
  for (auto it = first; it != last; ++it) {
    std::string_view rest(it->value().data(), it->value().size());
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      std::string_view coding = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      const size_t begin = coding.find_first_not_of(" \t");
      if (begin == std::string_view::npos) continue;  // an empty list element
      coding = coding.substr(begin, coding.find_last_not_of(" \t") - begin + 1);
      if (last_is_chunked) return true;  // "chunked" before another coding
      last_is_chunked = beast::iequals(coding, "chunked");
    }
  }
  return !last_is_chunked;
}

bool expects_continue(const http::request<http::string_body>& message) {
  if (message.version() < 11) return false;
  auto it = message.find(http::field::expect);
  return it != message.end() && beast::iequals(it->value(), "100-continue");
}

}  // namespace

Session::Session(net::ip::tcp::socket socket, const Handler& handler, const Screen& screen, uint64_t max_body_bytes)
    : stream_(std::move(socket)), handler_(handler), screen_(screen), max_body_bytes_(max_body_bytes) {
  beast::error_code ec;
  const auto endpoint = stream_.socket().remote_endpoint(ec);
  remote_ = ec ? "-" : endpoint.address().to_string();
}

void Session::start() {
  net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read_request(); });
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
  parser_->body_limit(max_body_bytes_);
  parser_->header_limit(kHeaderLimit);
  stream_.expires_after(kIdleTimeout);
  http::async_read_header(stream_, buffer_, *parser_,
                          [self = shared_from_this()](beast::error_code ec, size_t) { self->on_header(ec); });
}

void Session::on_header(beast::error_code ec) {
  busy_ = true;
  started_ = std::chrono::steady_clock::now();
  // A Content-Length over the limit already fails here, before any of the body is read.
  if (ec) {
    if (!answer_read_error(ec)) close();
    return;
  }
  auto& message = parser_->get();
  if (framing_is_ambiguous(message)) {
    return answer(error_response(400, "Transfer-Encoding must end with chunked"),
                  std::string(message.method_string()), std::string(message.target()), false);
  }
  if (parser_->is_done() || !expects_continue(message)) return read_body();

  // The client waits for a word before it sends the body: refuse now what the body cannot
  // rescue, and close, so that the body is never read.
  if (auto refused = screen_(request_of(message, remote_))) {
    return answer(std::move(*refused), std::string(message.method_string()), std::string(message.target()), false);
  }
  continue_ = {http::status::continue_, message.version()};
  stream_.expires_after(kIdleTimeout);
  http::async_write(stream_, continue_, [self = shared_from_this()](beast::error_code write_ec, size_t) {
    if (write_ec) return self->close();
    self->read_body();
  });
}

void Session::read_body() {
  if (parser_->is_done()) return on_read({});
  // The buffer reads at most its free capacity (and never less than 512 bytes) at a time; sized
  // for the header alone, a large body would come in half-kilobyte reads, a syscall, a timer
  // and a reactor round each.
  buffer_.reserve(kBodyReadSize);
  http::async_read(stream_, buffer_, *parser_,
                   [self = shared_from_this()](beast::error_code ec, size_t) { self->on_read(ec); });
}

bool Session::answer_read_error(beast::error_code ec) {
  if (ec == http::error::body_limit) {
    const auto& head = parser_->get();
    answer(error_response(413, "request body too large"), std::string(head.method_string()),
           std::string(head.target()), false);
    return true;
  }
  if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
      ec != http::error::end_of_stream && ec != http::error::partial_message) {
    answer(error_response(400, "malformed HTTP request"), "", "", false);
    return true;
  }
  return false;
}

void Session::on_read(beast::error_code ec) {
  if (ec) {
    if (!answer_read_error(ec)) close();
    return;
  }
  started_ = std::chrono::steady_clock::now();
  auto& message = parser_->get();
  Request request = request_of(message, remote_);
  request.body = std::move(message.body());
  const bool keep_alive = message.keep_alive();
  Response response = handler_(request);
  answer(std::move(response), std::move(request.method), std::move(request.target), keep_alive);
}

void Session::answer(Response response, std::string method, std::string target, bool keep_alive) {
  keep_alive = keep_alive && !stopping_;
  response_ = {};
  response_.version(11);
  response_.result(response.status);
  response_.set(http::field::content_type, response.content_type);
  if (!response.allow.empty()) response_.set(http::field::allow, response.allow);
  if (!response.retry_after.empty()) response_.set(http::field::retry_after, response.retry_after);
  response_.body() = std::move(response.body);
  response_.keep_alive(keep_alive);
  response_.prepare_payload();
  log_access(remote_, method, target, response.status, response_.body().size(),
             std::chrono::steady_clock::now() - started_);
  stream_.expires_after(kIdleTimeout);
  http::async_write(stream_, response_, [self = shared_from_this(), keep_alive](beast::error_code ec, size_t) {
    self->on_write(ec, keep_alive);
  });
}

void Session::on_write(beast::error_code ec, bool keep_alive) {
  if (ec) return close();
  if (keep_alive) return read_request();
  linger();
}

// Closing while the client still sends (an oversized body, say) would reset the connection
// and could destroy the answer before the client reads it; read what comes for a moment first.
void Session::linger() {
  beast::error_code ignored;
  stream_.socket().shutdown(net::ip::tcp::socket::shutdown_send, ignored);
  stream_.expires_after(kLingerTimeout);
  drain();
}

void Session::drain() {
  stream_.async_read_some(net::buffer(scratch_), [self = shared_from_this()](beast::error_code ec, size_t) {
    if (ec) return self->close();
    self->drain();
  });
}

void Session::close() {
  beast::error_code ignored;
  stream_.socket().shutdown(net::ip::tcp::socket::shutdown_both, ignored);
  stream_.close();
}

}  // namespace quillet::server
