/*
 * Builds requests to the service, sends them, and turns failures into the program's errors. A call
 * usually runs from endpoint_url through send_request to check_status, and the body is then
 * decoded by the caller. The two send_request overloads differ only in who parses the URL, and
 * both end in the one that takes a parsed URL.
 */
#include "client/request.h"

#include "encoding/decode.h"
#include "error/quote.h"
#include "http/reason_phrase.h"
#include "url/url.h"

namespace quillet {

http::Client build_http_client(boost::asio::io_context& io, Environment env) {
  return http::Client(io, std::move(env));
}

std::string endpoint_url(std::string_view server_url, std::string_view endpoint_path) {
  std::string url;
  url.reserve(server_url.size() + endpoint_path.size());
  url.append(server_url).append(endpoint_path);
  return url;
}

Outcome<url::Url> parse_request_url(std::string_view url_text) {
  auto parsed = url::parse(url_text);
  // Here the parser's error stands alone; the send_request overload that takes text wraps the same
  // failure as a request-building error instead.
  if (!parsed) {
    return std::unexpected(Error::platform("UrlParseError { input: " + quote_literal(url_text) +
                                           ", reason: " + quote_literal(parsed.error()) + " }"));
  }
  return std::move(*parsed);
}

Outcome<http::Response> send_request(http::Client& client, std::string_view method, std::string_view url_text,
                                     std::optional<ServiceHeader> header, std::optional<std::string> json_body) {
  auto parsed = url::parse(url_text);
  if (!parsed) {
    return std::unexpected(Error::platform("Http { kind: Builder, url: " + quote_literal(url_text) +
                                           ", source: UrlParseError { reason: " + quote_literal(parsed.error()) +
                                           " } }"));
  }
  // Passing the parsed URL selects the other overload, so this is not a recursive call.
  return send_request(client, method, *parsed, std::move(header), std::move(json_body));
}

Outcome<http::Response> send_request(http::Client& client, std::string_view method, const url::Url& url,
                                     std::optional<ServiceHeader> header, std::optional<std::string> json_body) {
  http::Request request;
  request.method = method;
  if (header) request.headers.push_back({std::move(header->name), std::move(header->value)});
  // The content type is set only together with a body, so a request without one does not claim to
  // carry JSON.
  if (json_body) {
    request.content_type = "application/json";
    request.body = std::move(*json_body);
  }
  return client.send(url, std::move(request));
}

Outcome<http::Response> check_status(http::Response response, std::string_view operation_label) {
  // Redirects count as failures here too: a 304 that reaches this point becomes an error just like
  // a 500.
  if (response.status >= 200 && response.status <= 299) return response;
  std::string message(operation_label);
  message += " failed (" + std::to_string(response.status) + " ";
  message += http::reason_phrase(response.status);
  message += "): ";
  // When reading the body failed, its content is not quoted, and fixed text takes its place.
  message += response.body_error ? "unknown error" : read_text(response);
  return fail(std::move(message));
}

Error decode_error(std::string_view url, std::string_view reason) {
  // The URL and the reason are both quoted as literals, so their text stays distinct from the
  // surrounding structure.
  return Error::platform("Http { kind: Decode, url: " + quote_literal(url) + ", source: Json { message: " +
                         quote_literal(reason) + " } }");
}

std::string read_text(const http::Response& response) {
  return encoding::decode_body(response.body, response.header("content-type"));
}

}  // namespace quillet
