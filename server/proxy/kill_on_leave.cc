/*
 * Notices that a client has left and stops its query upstream. One read stays pending on the
 * client's connection; when it fails, the call is marked and the upstream connection closed, so
 * that the relay waiting there wakes and calls abandon. A call that ends normally takes that read
 * back with end_watch first.
 */
#include "proxy/kill_on_leave.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "proxy/error_text.h"
#include "proxy/fetch.h"

namespace quillet::server::proxy {

namespace asio = boost::asio;

namespace {

// Pipelined bytes kept from a client while its answer is on the way; past it, its watch stops.
constexpr size_t kWatchedBytes = 64 * 1024;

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
  auto answer = co_await fetch(proxy->upstreams, base, std::move(target), std::move(fields), std::move(statement));
  if (!answer) {
    log_line("proxy: KILL QUERY on upstream of " + destination_id + " failed: " + answer.error());
  } else if (answer->status != 200) {
    // Without a line feed find gives npos, and the minimum then keeps 200 bytes at most.
    std::string first_line = answer->body.substr(0, std::min(answer->body.find('\n'), size_t{200}));
    log_line("proxy: KILL QUERY on upstream of " + destination_id + " refused with " + std::to_string(answer->status) +
             (first_line.empty() ? "" : ": " + first_line));
  }
}

}  // namespace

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
      // Only an error nobody asked for counts as leaving: end_watch and abandon set stop_watching
      // before they cancel the read.
      call->client_gone = true;
      if (call->connection) call->connection->close();
    }
    call->watch_ended->cancel();
  });
}

asio::awaitable<void> end_watch(const std::shared_ptr<Call>& call) {
  if (!call->watching) co_return;
  // Set before the cancel: a read that has already completed with bytes would otherwise start the
  // next one.
  call->stop_watching = true;
  boost::system::error_code ignored;
  call->client().cancel(ignored);
  // Never expires by itself; the read's handler cancels it to wake the wait below.
  call->watch_ended->expires_at(Clock::time_point::max());
  while (call->watching) co_await call->watch_ended->async_wait(nothrow);
}

void drop_upstream_query(Call& call) {
  if (call.connection) call.connection->close();
  call.connection.reset();
  // Empty when the request runs no query, the proxy's own id did not fit the URL, or the answer
  // was already complete.
  if (call.query_id.empty()) return;
  const auto& head = call.exchange->parser.get();
  ++call.proxy->pending_kills;
  // The coroutine gets its own copies, since the call may finish before the KILL is answered.
  asio::co_spawn(call.client().get_executor(),
                 kill_query(call.proxy, call.base, call.upstream.destination_id, credentials_of(head, call.raw_query),
                            call.query_id),
                 asio::detached);
}

void abandon(const std::shared_ptr<Call>& call) {
  call->stop_watching = true;
  boost::system::error_code ignored;
  call->client().cancel(ignored);
  drop_upstream_query(*call);
  // An upstream status is kept only once the client began to receive it: a 200 with nothing sent
  // yet becomes kClientGone.
  if (call->status == 0 || !call->answer_started) call->status = kClientGone;
  call->finish(false);
}

}  // namespace quillet::server::proxy
