#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"
#include "system/environment.h"

namespace boost::asio {
class io_context;
}

namespace quillet::url {
struct Url;
}

namespace quillet::http {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method;  // GET, POST, PATCH, DELETE
  std::vector<Header> headers;
  std::optional<std::string> content_type;  // with a body only
  std::string body;
};

struct Response {
  unsigned status = 0;
  std::vector<Header> headers;  // names in lower case
  // The body as received, gzip already undone. Its capacity leaves room after the last byte for
  // readers that look past the end in wide steps (JSON parsing), so they need no copy.
  std::string body;
  // Set when the body of an answer outside 2xx could not be read (cut short, or gzip that does not
  // inflate); `body` is then empty. A 2xx answer whose body cannot be read is an error of `send`.
  std::optional<Error> body_error;

  std::optional<std::string_view> header(std::string_view lower_case_name) const;
};

// A header value may not hold a line break, NUL or any other control character but tab:
// it would split or end the header on the wire.
bool is_valid_header_value(std::string_view value);

// One HTTP/1.1 client for one run. Redirects are not followed: a 3xx answer is returned like any
// other, so headers such as the API key never travel to another origin. TLS verifies the peer
// against the system's trusted roots (OpenSSL's SSL_CERT_FILE / SSL_CERT_DIR override them) and
// checks the host name. Connecting gives up after kConnectTimeout; the transfer itself has no limit.
class Client {
 public:
  static constexpr int kConnectTimeoutSeconds = 30;

  Client(boost::asio::io_context& io, Environment env) : io_(&io), env_(std::move(env)) {}

  // Sends the request and reads the whole answer. Nothing is sent when a header value is invalid.
  // See Response::body_error for an answer whose body cannot be read.
  Outcome<Response> send(const url::Url& url, Request request);

 private:
  boost::asio::io_context* io_;
  Environment env_;
};

}  // namespace quillet::http
