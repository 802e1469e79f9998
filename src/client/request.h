#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "error/error.h"
#include "http/client.h"
#include "system/environment.h"
#include "url/url.h"

namespace quillet {

// The one header that identifies the caller to the service: "x-api-key" or "x-workspace".
struct ServiceHeader {
  std::string name;
  std::string value;
};

http::Client build_http_client(boost::asio::io_context& io, Environment env);

// The effective server URL never ends in "/", and every endpoint path starts with one.
std::string endpoint_url(std::string_view server_url, std::string_view endpoint_path);

// Parses a request URL; the error is the URL parser's own.
Outcome<url::Url> parse_request_url(std::string_view url_text);

// Sends one request with an optional compact JSON body and returns the whole answer.
// A URL that does not parse fails here, as the client's error.
Outcome<http::Response> send_request(http::Client& client, std::string_view method, std::string_view url_text,
                                     std::optional<ServiceHeader> header, std::optional<std::string> json_body);
Outcome<http::Response> send_request(http::Client& client, std::string_view method, const url::Url& url,
                                     std::optional<ServiceHeader> header, std::optional<std::string> json_body);

// The answer unchanged when its status is 2xx; otherwise the error
// "<label> failed (<status> <reason phrase>): <body text>".
Outcome<http::Response> check_status(http::Response response, std::string_view operation_label);

// The body as text, decoded by the charset of its content type (UTF-8 otherwise).
std::string read_text(const http::Response& response);

// The client's error for an answer body that does not decode; `reason` says why and where.
Error decode_error(std::string_view url, std::string_view reason);

}  // namespace quillet
