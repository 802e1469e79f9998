#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "http/exchange.h"
#include "http/handler.h"
#include "http/message.h"
#include "http/stream.h"
#include "http/transport.h"

namespace quillet::server::http {

// One client connection: reads requests one after another (keep-alive), answers each through
// the handler, and writes one access log line per request to standard error. Every head is
// judged by the handler before its body is read; a client that sends "Expect: 100-continue" is
// told to go on only once its head has passed. Bodies come in and answers go out piece by
// piece, so a transfer that keeps moving is never cut, however long it takes.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(boost::asio::ip::tcp::socket socket, std::shared_ptr<Transport> transport);
  ~Session();

  // A TLS connection starts with its handshake, which must end within the head timeout.
  void start();
  // Closes the connection once the request in hand, if any, has been answered.
  void stop();

 private:
  void read_request();
  void read_head();
  void on_head(boost::beast::error_code ec, size_t bytes);
  void on_header();
  // Carries on with the handler's decision on the head in the parser.
  void on_admission(Decision admission);
  void read_body();
  void on_body(boost::beast::error_code ec);
  void on_request();
  // Hands the connection to the handler for a request it serves as a stream.
  void lend();
  void take_back(StreamEnd end);
  // Reads and writes completed on the connection, the handler's own included while it has it.
  uint64_t total_moves() const;
  // Answers a request that could not be read; false when there is nobody left to answer.
  bool answer_read_error(boost::beast::error_code ec);
  // Answers a head that passed the limit, from the bytes of it in the buffer; the connection
  // closes after.
  void refuse_head();
  // The answer to a request whose head is in the parser; the body left unread, so the
  // connection closes after it.
  void refuse(Response response);
  void answer(Response response, std::string method, std::string target, bool keep_alive);
  void write_answer();
  void watch_idleness();
  // TIOCOUTQ: bytes sent but not yet acknowledged, or not yet sent; FIONREAD: bytes to read.
  uint64_t socket_queue(unsigned long request);
  void on_write(boost::beast::error_code ec);
  void end_request();
  bool hold(uint64_t bytes);
  // Counts body bytes as held by this request, in the transport's total and the caller's share.
  std::expected<void, std::string> count_held(uint64_t bytes);
  void uncount_held(uint64_t bytes);
  void linger();
  // Sends no more and reads what still comes, for a moment, before closing.
  void half_close();
  void drain();
  void close();

  Stream stream_;
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  // The parser of a streamed request, taken over from `parser_` once its head is read.
  std::optional<boost::beast::http::request_parser<boost::beast::http::buffer_body>> stream_parser_;
  // The exchange while the handler has the connection; the handler owns it.
  std::weak_ptr<Exchange> lent_;
  boost::beast::http::response<boost::beast::http::string_body> response_;
  std::optional<boost::beast::http::response_serializer<boost::beast::http::string_body>> serializer_;
  boost::beast::http::response<boost::beast::http::empty_body> continue_;
  boost::asio::steady_timer idle_watch_;
  uint64_t moves_ = 0;  // reads and writes completed
  uint64_t watched_moves_ = 0;
  uint64_t watched_queue_ = 0;
  bool handling_ = false;  // the handler has the request
  bool closed_ = false;
  std::shared_ptr<Transport> transport_;
  Admission admission_;
  std::string remote_;
  std::chrono::steady_clock::time_point started_;
  // Set once the first byte of a head has come.
  std::optional<std::chrono::steady_clock::time_point> head_deadline_;
  uint64_t held_ = 0;  // body bytes this request counts in the transport's total
  uint64_t bytes_in_ = 0;  // the request's body bytes, for the handler's record
  bool in_progress_ = false;
  bool keep_alive_ = false;
  bool busy_ = false;
  bool stopping_ = false;
  char scratch_[4096];
};

}  // namespace quillet::server::http
