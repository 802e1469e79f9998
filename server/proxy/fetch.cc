/*
 * Sends one POST over a connection taken from the upstream pool and returns the status with the
 * whole body, or a text saying why there is none. The timeout, the size limit and transport errors
 * each end in their own message. An HTTP error status is still an answer and is left to the
 * caller.
 */
#include "proxy/fetch.h"

#include <boost/asio/this_coro.hpp>
#include <boost/beast/http.hpp>

#include "proxy/error_text.h"
#include "proxy/forwarding.h"

namespace quillet::server::proxy {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

asio::awaitable<std::expected<OwnAnswer, std::string>> fetch(UpstreamPool& upstreams, url::Url base,
                                                             std::string target,
                                                             std::vector<std::pair<std::string, std::string>> fields,
                                                             std::string body, std::chrono::seconds timeout,
                                                             uint64_t answer_limit) {
  auto connected = co_await upstreams.connect(base);
  if (!connected) co_return std::unexpected(connected.error().cause);
  auto connection = std::move(*connected);
  auto executor = co_await asio::this_coro::executor;
  Deadline deadline(executor);
  bool expired = false;
  // Closing the connection makes the pending read or write end with an error; the flag tells that
  // error from a real one. The timeout begins only after connecting.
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
  // Sets Content-Length from the body, so the body must be in place first.
  request.prepare_payload();
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(answer_limit);
  // Generic because the secure and plain streams differ in type.
  auto exchange = [&](auto& stream) -> asio::awaitable<boost::system::error_code> {
    auto [write_error, written] = co_await bhttp::async_write(stream, request, nothrow);
    (void)written;
    if (write_error) co_return write_error;
    auto [read_error, read] = co_await bhttp::async_read(stream, connection->buffer, parser, nothrow);
    (void)read;
    co_return read_error;
  };
  const auto error = connection->secure ? co_await exchange(*connection->secure) : co_await exchange(*connection->plain);
  // The callback refers to locals of this coroutine, so it is disarmed before they go.
  deadline.disarm();
  connection->close();
  if (expired) co_return std::unexpected("no answer within " + seconds_text(timeout));
  if (error == bhttp::error::body_limit) {
    co_return std::unexpected("the answer exceeds " + std::to_string(answer_limit) + " bytes");
  }
  if (error) co_return std::unexpected(reason(error));
  co_return OwnAnswer{parser.get().result_int(), std::move(parser.get().body())};
}

}  // namespace quillet::server::proxy
