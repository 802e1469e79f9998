#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "router.h"

namespace quillet::server {

using Handler = std::function<Response(const Request&)>;
// Judges a request from its head before its body is read; see `screen` in router.h.
using Screen = std::function<std::optional<Response>(const Request&)>;

// One client connection: reads requests one after another (keep-alive), answers each through
// the handler, and writes one access log line per request to standard error. A client that sends
// "Expect: 100-continue" is told to go on only once the head has passed the screen; otherwise
// it gets the final answer at once and its body is never read.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(boost::asio::ip::tcp::socket socket, const Handler& handler, const Screen& screen,
          uint64_t max_body_bytes);

  void start();
  // Closes the connection once the request in hand, if any, has been answered.
  void stop();

 private:
  void read_request();
  void on_header(boost::beast::error_code ec);
  void read_body();
  void on_read(boost::beast::error_code ec);
  // Answers a request that could not be read; false when there is nobody left to answer.
  bool answer_read_error(boost::beast::error_code ec);
  void answer(Response response, std::string method, std::string target, bool keep_alive);
  void on_write(boost::beast::error_code ec, bool keep_alive);
  void linger();
  void drain();
  void close();

  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  boost::beast::http::response<boost::beast::http::string_body> response_;
  boost::beast::http::response<boost::beast::http::empty_body> continue_;
  const Handler& handler_;
  const Screen& screen_;
  uint64_t max_body_bytes_;
  std::string remote_;
  std::chrono::steady_clock::time_point started_;
  bool busy_ = false;
  bool stopping_ = false;
  char scratch_[4096];
};

}  // namespace quillet::server
