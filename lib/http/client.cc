/*
 * Sends one HTTP/1.1 request over a fresh connection and returns the whole answer, with the
 * coroutines hidden behind a blocking call. Client::send checks the request, picks a proxy, builds
 * a Route and the message, then runs send_on on the io_context until it ends. send_on resolves and
 * connects, asks the proxy for a tunnel and does the TLS handshake where https needs them, and
 * hands the open stream to exchange, which writes the request and reads the answer. Failures
 * travel back as Outcome values whose text names the stage, the URL and the cause given by
 * describe.
 */
#include "http/client.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>

#include "error/quote.h"
#include "http/gzip.h"
#include "http/proxy.h"
#include "system/huge_pages.h"
#include "url/url.h"

namespace quillet::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

// Makes co_await yield the error code as the first element of a tuple instead of throwing, so each
// step below can name the stage that failed.
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
// Room left after a body for readers that scan in wide steps (simdjson wants 64 bytes).
constexpr size_t kBodyPadding = 64;

// Where the request goes and how it names its target.
struct Route {
  std::string url;           // for reports
  std::string scheme;        // "http" or "https"
  std::string host;          // no brackets around IPv6 addresses
  std::string port;
  std::string host_header;   // host and non-default port, as the URL has them
  std::string target;        // path and query, or the whole URL when an http proxy forwards it
  std::optional<Proxy> proxy;
};

// Turns an error code into the source part of a report. Timeouts and early closes are compared by
// value first, because their codes belong to several categories and would otherwise end up as
// Protocol or Tls errors. Pass `tls` only when a TLS session exists.
std::string describe(const boost::system::error_code& ec, SSL* tls = nullptr) {
  if (ec == beast::error::timeout) {
    return "TimedOut { message: \"no connection within " + std::to_string(Client::kConnectTimeoutSeconds) +
           " seconds\" }";
  }
  if (ec == asio::error::eof || ec == bhttp::error::end_of_stream || ec == asio::ssl::error::stream_truncated) {
    return "UnexpectedEof { message: \"the server closed the connection before the answer was complete\" }";
  }
  if (ec.category() == asio::error::get_system_category() || ec.category() == boost::system::generic_category()) {
    return Error::os(ec.value()).diagnostic();
  }
  if (ec.category() == asio::error::get_netdb_category() || ec.category() == asio::error::get_addrinfo_category()) {
    return "Dns { message: " + quote_literal(ec.message()) + " }";
  }
  if (ec.category() == asio::error::get_ssl_category()) {
    std::string text = "Tls { message: " + quote_literal(ec.message());
    if (tls != nullptr) {
      // The error code only tells that verification failed; the session's verify result holds the
      // reason, such as an expired certificate or a host name mismatch.
      const long verify = SSL_get_verify_result(tls);
      if (verify != X509_V_OK) text += ", verify: " + quote_literal(X509_verify_cert_error_string(verify));
    }
    return text + " }";
  }
  return "Protocol { message: " + quote_literal(ec.message()) + " }";
}

// `source` goes in unquoted because it is already a formatted diagnostic; callers quote any free
// text inside it themselves.
Error http_error(std::string_view kind, const std::string& url, const std::string& source) {
  return Error::platform("Http { kind: " + std::string(kind) + ", url: " + quote_literal(url) +
                         ", source: " + source + " }");
}

// Expects IPv6 addresses without brackets, as Route::host holds them.
bool is_ip_address(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

bool is_directory(const char* path) {
  struct stat info{};
  return path != nullptr && ::stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

// The system's trusted roots. OpenSSL's own variables win; otherwise the hashed certificate
// directory is preferred to the bundle file: it loads only the certificates a handshake needs.
Outcome<std::unique_ptr<asio::ssl::context>> make_tls_context(const Environment& env) {
  // Creating the context can throw, unlike the loading calls that take `ec`; the catch below
  // brings both kinds of failure into the same Outcome.
  try {
    auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    context->set_verify_mode(asio::ssl::verify_peer);
    const auto file = env("SSL_CERT_FILE");
    const auto dir = env("SSL_CERT_DIR");
    boost::system::error_code ec;
    if (file || dir) {
      if (file) context->load_verify_file(*file, ec);
      // The directory is skipped once the file has failed, so that a later success cannot
      // overwrite the error in `ec`.
      if (!ec && dir) context->add_verify_path(*dir, ec);
    } else if (is_directory(X509_get_default_cert_dir())) {
      context->add_verify_path(X509_get_default_cert_dir(), ec);
    } else {
      context->set_default_verify_paths(ec);
    }
    if (ec) {
      return std::unexpected(Error::platform("Tls { message: \"cannot load the trusted certificates\", source: " +
                                             describe(ec) + " }"));
    }
    return context;
  } catch (const boost::system::system_error& e) {
    return std::unexpected(Error::platform("Tls { message: " + quote_literal(e.what()) + " }"));
  }
}

// Writes the request and reads the answer on a stream that is already connected, plain TCP or TLS.
// `tls` is null for plain TCP and serves only to explain errors. Failing to send or to read the
// header is an error; a failure after the header depends on the status, as decided near the end.
template <class Stream>
asio::awaitable<Outcome<Response>> exchange(Stream& stream, bhttp::request<bhttp::string_body>& request,
                                            const Route& route, SSL* tls) {
  auto [write_error, written] = co_await bhttp::async_write(stream, request, nothrow);
  (void)written;
  if (write_error) co_return std::unexpected(http_error("Send", route.url, describe(write_error, tls)));

  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(boost::none);  // answers can be hundreds of megabytes
  auto [head_error, head_bytes] = co_await bhttp::async_read_header(stream, buffer, parser, nothrow);
  (void)head_bytes;
  if (head_error) co_return std::unexpected(http_error("Receive", route.url, describe(head_error, tls)));
  // A body of known length is read straight into its final buffer with large reads; the parser's
  // own body reading goes 64 KiB at a time through a second buffer. Other bodies (chunked, or
  // ending with the connection) are left to the parser.
  std::optional<Error> unreadable;  // why the body could not be read, if it could not
  std::string known_length_body;
  const auto length = parser.content_length();
  // A parser that is already done, as after Content-Length: 0 or a 204, takes the other branch,
  // where there is nothing left to read.
  if (length && !parser.chunked() && !parser.is_done()) {
    // Reserving the padding now means that neither the resize below nor the check at the end has
    // to move the body, and the memory just advised is the memory that gets filled.
    known_length_body.reserve(*length + kBodyPadding);
    advise_huge_pages(known_length_body.data(), known_length_body.capacity());
    // Reading the header may already have pulled in the start of the body. With a length of 1000
    // and 300 bytes in the buffer, those 300 are copied and the loop asks the stream for the other
    // 700. The minimum keeps bytes past the body out.
    const size_t buffered = std::min<size_t>(buffer.size(), *length);
    // Sets the full size without first zeroing it. Bytes from `buffered` on have no meaning until
    // the loop has filled them, so the string may be used only if every read succeeds.
    known_length_body.resize_and_overwrite(*length, [&](char* data, size_t size) {
      asio::buffer_copy(asio::buffer(data, buffered), buffer.data());
      return size;
    });
    for (size_t received = buffered; received < *length;) {
      // Large reads: fewer wake-ups of the reading loop.
      constexpr size_t kPiece = size_t{1} << 20;
      auto [body_error, body_bytes] = co_await stream.async_read_some(
          asio::buffer(known_length_body.data() + received, std::min(*length - received, kPiece)), nothrow);
      // A connection closed before *length bytes have arrived shows up here as an error, so a
      // short body is never taken for a whole one.
      if (body_error) {
        unreadable = http_error("Receive", route.url, describe(body_error, tls));
        break;
      }
      received += body_bytes;
    }
  } else {
    auto [body_error, body_bytes] = co_await bhttp::async_read(stream, buffer, parser, nothrow);
    (void)body_bytes;
    if (body_error) unreadable = http_error("Receive", route.url, describe(body_error, tls));
  }

  // The header is complete at this point even when the body failed, so status and headers can be
  // used either way.
  auto message = parser.release();
  Response response;
  response.status = message.result_int();
  for (const auto& field : message) {
    std::string name(field.name_string());
    // Response::header compares names exactly, so it relies on this lowering. Repeated headers
    // stay separate entries in the order received.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    response.headers.push_back({std::move(name), std::string(field.value())});
  }
  if (!unreadable) {
    // The condition must agree with the choice of reader above. When the parser was done right
    // after the header, known_length_body is still empty, which is then the correct body.
    response.body = length && !parser.chunked() ? std::move(known_length_body) : std::move(message.body());
    // Only the body is replaced: content-encoding and content-length stay in the headers as the
    // server sent them, so the length there may be that of the compressed data.
    if (auto encoding = response.header("content-encoding"); encoding && beast::iequals(*encoding, "gzip")) {
      auto inflated = gunzip(response.body);
      if (inflated) {
        response.body = std::move(*inflated);
      } else {
        unreadable = http_error("Decode", route.url, inflated.error().diagnostic());
      }
    }
  }
  if (unreadable) {
    // A success without its body is no answer. An error answer still tells what went wrong by
    // its status, so the caller gets it with the reason its body is missing.
    if (response.status >= 200 && response.status <= 299) co_return std::unexpected(std::move(*unreadable));
    response.body.clear();
    response.body_error = std::move(unreadable);
  }
  // Bodies from the parser or from gunzip come without promised padding. A body of 100 bytes needs
  // a capacity of at least 164; reserve leaves the size alone.
  if (response.body.capacity() < response.body.size() + kBodyPadding) {
    response.body.reserve(response.body.size() + kBodyPadding);
  }
  co_return response;
}

// Asks an http proxy for a tunnel to the route's host.
asio::awaitable<Outcome<void>> open_tunnel(beast::tcp_stream& stream, const Route& route) {
  // Route::host has no brackets, so they are put back around an IPv6 address; otherwise its colons
  // could not be told from the one before the port.
  const std::string authority = (route.host.find(':') != std::string::npos ? "[" + route.host + "]" : route.host) +
                                ":" + route.port;
  bhttp::request<bhttp::empty_body> connect{bhttp::verb::connect, authority, 11};
  connect.set(bhttp::field::host, authority);
  // The proxy's credentials belong on the CONNECT request: what follows through the tunnel is read
  // by the origin, not by the proxy.
  if (route.proxy->authorization) connect.set(bhttp::field::proxy_authorization, *route.proxy->authorization);
  auto [write_error, written] = co_await bhttp::async_write(stream, connect, nothrow);
  (void)written;
  if (write_error) co_return std::unexpected(http_error("Connect", route.url, describe(write_error)));
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::empty_body> parser;
  parser.skip(true);  // a CONNECT answer has no body
  auto [read_error, read] = co_await bhttp::async_read_header(stream, buffer, parser, nothrow);
  (void)read;
  if (read_error) co_return std::unexpected(http_error("Connect", route.url, describe(read_error)));
  const unsigned status = parser.get().result_int();
  // Any 2xx opens the tunnel. A 407, for instance, gives 4 and is reported with its status.
  if (status / 100 != 2) {
    co_return std::unexpected(http_error(
        "Connect", route.url, "Proxy { message: \"the proxy refused the tunnel\", status: " + std::to_string(status) + " }"));
  }
  co_return Outcome<void>{};
}

// Opens the connection and performs the exchange. Each call has its own stream, which closes when
// the coroutine ends, so no connection is reused. `route` and `request` are references and must
// outlive the coroutine; Client::send keeps them alive by blocking until the run is over.
asio::awaitable<Outcome<Response>> send_on(asio::io_context& io, const Route& route,
                                           bhttp::request<bhttp::string_body>& request, const Environment& env) {
  tcp::resolver resolver(io);
  beast::tcp_stream stream(io);
  // One deadline, set before name resolution and not renewed, is shared by connecting, the tunnel
  // and the TLS handshake: 10 seconds spent resolving leave 20 for the rest.
  stream.expires_after(std::chrono::seconds(Client::kConnectTimeoutSeconds));
  // With a proxy, only the proxy's name is resolved here; the origin's name is passed on to it as
  // text.
  const std::string& connect_host = route.proxy ? route.proxy->host : route.host;
  const std::string& connect_port = route.proxy ? route.proxy->port : route.port;
  auto [resolve_error, endpoints] = co_await resolver.async_resolve(connect_host, connect_port, nothrow);
  if (resolve_error) co_return std::unexpected(http_error("Connect", route.url, describe(resolve_error)));
  auto [connect_error, endpoint] = co_await stream.async_connect(endpoints, nothrow);
  (void)endpoint;
  if (connect_error) co_return std::unexpected(http_error("Connect", route.url, describe(connect_error)));

  if (route.scheme != "https") {
    // Without this the connection deadline would also cut off a long transfer.
    stream.expires_never();
    co_return co_await exchange(stream, request, route, nullptr);
  }

  // Only https gets this far. The tunnel must stand before the handshake, since the TLS session is
  // with the origin and not with the proxy.
  if (route.proxy) {
    auto tunnel = co_await open_tunnel(stream, route);
    if (!tunnel) co_return std::unexpected(std::move(tunnel).error());
  }
  auto context = make_tls_context(env);
  if (!context) co_return std::unexpected(http_error("Connect", route.url, context.error().diagnostic()));
  // The stream moves into the TLS layer along with its running deadline, so `stream` must not be
  // used from here on.
  beast::ssl_stream<beast::tcp_stream> tls(std::move(stream), **context);
  SSL* ssl = tls.native_handle();
  // OpenSSL checks the name during verification, so a mismatch is reported as one.
  X509_VERIFY_PARAM* verify = SSL_get0_param(ssl);
  // An address is checked against the certificate's IP entries and sent without SNI, which allows
  // only DNS names. For a name, SNI lets the server choose the right certificate, and the host
  // flag refuses wildcards that cover part of a label, such as "w*.example.com", while
  // "*.example.com" still matches. All of this must be set before the handshake.
  if (is_ip_address(route.host)) {
    X509_VERIFY_PARAM_set1_ip_asc(verify, route.host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, route.host.c_str());
    X509_VERIFY_PARAM_set_hostflags(verify, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(verify, route.host.c_str(), route.host.size());
  }
  auto [handshake_error] = co_await tls.async_handshake(asio::ssl::stream_base::client, nothrow);
  if (handshake_error) co_return std::unexpected(http_error("Connect", route.url, describe(handshake_error, ssl)));
  beast::get_lowest_layer(tls).expires_never();
  co_return co_await exchange(tls, request, route, ssl);
}

}  // namespace

// Finds the first header of that name. The name must be given in lower case, and the view points
// into this Response, so it must not outlive it.
std::optional<std::string_view> Response::header(std::string_view lower_case_name) const {
  for (const auto& h : headers) {
    if (h.name == lower_case_name) return h.value;
  }
  return std::nullopt;
}

// An empty value passes, as do bytes from 0x80 up; "a\r\nb" is refused.
bool is_valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

// Blocks until the exchange is over. The scheme, header values and proxy settings are checked
// before any connection is opened.
Outcome<Response> Client::send(const url::Url& url, Request request) {
  Route route;
  route.url = url.href();
  route.scheme = url.scheme;
  if (route.scheme != "http" && route.scheme != "https") {
    return std::unexpected(http_error("Request", route.url, "Scheme { message: \"only http and https are supported\" }"));
  }
  route.host = url.host.value_or("");
  // Built before the brackets come off below, because the Host header needs them around an IPv6
  // address while the resolver and the certificate check need the bare form: "[::1]" has 5
  // characters, and the 3 from index 1 give "::1".
  route.host_header = route.host + (url.port ? ":" + std::to_string(*url.port) : "");
  if (route.host.starts_with('[')) route.host = route.host.substr(1, route.host.size() - 2);
  route.port = std::to_string(url.port.value_or(route.scheme == "https" ? 443 : 80));
  route.target = url.request_target();

  for (const auto& header : request.headers) {
    if (!is_valid_header_value(header.value)) {
      // The report names the header but leaves out its value.
      return std::unexpected(http_error("Request", route.url,
                                        "InvalidHeaderValue { name: " + quote_literal(header.name) + " }"));
    }
  }
  // The proxy choice gets the host with its brackets, the form its loopback test compares with.
  auto proxy = choose_proxy(route.scheme, url.host.value_or(""), env_);
  if (!proxy) return std::unexpected(http_error("Request", route.url, proxy.error().diagnostic()));
  route.proxy = std::move(*proxy);
  // An http proxy forwards plain requests given in absolute form; https goes through a tunnel.
  if (route.proxy && route.scheme == "http") {
    route.target = url.href();
    if (auto hash = route.target.find('#'); hash != std::string::npos) route.target.resize(hash);
  }

  bhttp::request<bhttp::string_body> message;
  if (const auto verb = bhttp::string_to_verb(request.method); verb != bhttp::verb::unknown) {
    message.method(verb);
  } else {
    message.method_string(request.method);
  }
  message.target(route.target);
  message.version(11);
  message.set(bhttp::field::host, route.host_header);
  message.set(bhttp::field::user_agent, "quillet/0.1.0");
  message.set(bhttp::field::accept, "*/*");
  message.set(bhttp::field::accept_encoding, "gzip");
  // For https the credentials go on the CONNECT request instead; set here, they would reach the
  // origin.
  if (route.proxy && route.proxy->authorization && route.scheme == "http") {
    message.set(bhttp::field::proxy_authorization, *route.proxy->authorization);
  }
  // set replaces an earlier field of the same name, so the caller's headers override the defaults
  // above, and of two with the same name the last one stays.
  for (auto& header : request.headers) message.set(header.name, header.value);
  // The body is sent only along with a content type; without one it is dropped.
  if (request.content_type) {
    message.set(bhttp::field::content_type, *request.content_type);
    message.body() = std::move(request.body);
  }
  // Derives Content-Length from the body, so it has to follow the assignment of the body.
  message.prepare_payload();

  std::optional<Outcome<Response>> result;
  try {
    // The handler captures locals by reference, which works because run() below finishes the
    // coroutine before this function returns. An exception that escapes the coroutine arrives as
    // `failure`.
    asio::co_spawn(*io_, send_on(*io_, route, message, env_),
                   [&](std::exception_ptr failure, Outcome<Response> outcome) {
                     if (failure) {
                       result = std::unexpected(http_error("Send", route.url, "Internal { message: \"unexpected failure\" }"));
                     } else {
                       result = std::move(outcome);
                     }
                   });
    // An io_context that ran out of work stays stopped, and run() would return at once on a second
    // send; restart clears that. It must not be called while run() is active, so send must not be
    // called from a handler on the same io_context.
    io_->restart();
    io_->run();
  } catch (const std::exception& e) {
    return std::unexpected(http_error("Send", route.url, "Internal { message: " + quote_literal(e.what()) + " }"));
  }
  // Still empty if the io_context was stopped before the coroutine finished.
  if (!result) return std::unexpected(http_error("Send", route.url, "Internal { message: \"no answer\" }"));
  return std::move(*result);
}

}  // namespace quillet::http
