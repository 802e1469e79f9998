#include "proxy/relay.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <optional>

#include "proxy/error_text.h"
#include "proxy/kill_on_leave.h"
#include "proxy/upload_gather.h"

namespace quillet::server::proxy {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

static_assert(kMostGatheredBytes <= kPiece, "what is gathered fits in the piece read");

bool is_malformed(const boost::system::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_chunk).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

void refuse_malformed_body(Call& call, const boost::system::error_code& ec) {
  call.respond(400, "was not sent the request: its body is malformed (" + reason(ec) + ")");
}

asio::awaitable<std::expected<size_t, boost::system::error_code>> read_client_piece(Call& call, size_t offset) {
  auto& parser = call.exchange->parser;
  auto& buffer = call.exchange->buffer;
  parser.get().body().data = call.in.data() + offset;
  parser.get().body().size = call.in.size() - offset;
  // One read from the connection at most, and whatever it brought parsed: Beast's own read of a
  // body goes on reading until the piece is full, which would hold what came first as long as the
  // client takes to send the rest.
  for (;;) {
    if (buffer.size() > 0) {
      boost::system::error_code ec;
      const size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (ec == bhttp::error::need_buffer) ec = {};  // the piece is full
      if (ec && ec != bhttp::error::need_more) co_return std::unexpected(ec);
      const size_t bytes = call.in.size() - offset - parser.get().body().size;
      if (bytes > 0 || parser.is_done()) {
        call.bytes_in += bytes;
        co_return bytes;
      }
      if (!ec && used > 0) continue;  // a chunk's head, with more of the buffer still to parse
    }
    // What is left unparsed is part of one chunk's head; a piece's worth of it is no chunk head.
    if (buffer.size() >= kPiece) co_return std::unexpected(bhttp::error::bad_chunk);
    buffer.reserve(kPiece);  // large reads, as for the answer
    auto [ec, read] = co_await call.exchange->stream.async_read_some(buffer.prepare(kPiece - buffer.size()), nothrow);
    if (ec == asio::error::eof) {
      // The body ends where the connection does only when nothing else marks its end.
      boost::system::error_code end;
      parser.put_eof(end);
      co_return std::unexpected(end ? end : bhttp::error::partial_message);
    }
    if (ec) co_return std::unexpected(ec);
    buffer.commit(read);
    ++call.exchange->moves;
  }
}

namespace {

// Sends the request on `stream` (`prefix`, then whatever of the client's body is still unread)
// and relays the answer. Ends the call unless it asks for another try. `rewritten`: the request
// carries learned types, and a type mismatch asks for it to go again as the client wrote it.
template <class Stream>
asio::awaitable<Outcome> relay_on(std::shared_ptr<Call> call, Stream& stream, bool reused,
                                  bhttp::request<bhttp::buffer_body>& request, const std::string& prefix,
                                  const std::string& rewrite_summary, bool rewritten) {
  auto& parser = call->exchange->parser;
  // Nothing of the client's own stream sent: the request can go again on another connection.
  const bool replayable = parser.is_done();
  // The upstream began an answer: the query ran there, and is not sent again.
  bool answered = false;
  auto upstream_failed = [&](const boost::system::error_code& ec, std::string_view when) -> Outcome {
    if (call->client_gone) {
      abandon(call);
      return Outcome::Done;
    }
    if (reused && replayable && !answered) return Outcome::RetryOnFreshConnection;
    call->connection->close();
    call->connection.reset();
    if (call->answer_started) {
      log_line("proxy: answer from upstream of " + call->upstream.destination_id + " cut short: " + reason(ec));
      call->finish(false);
    } else {
      call->respond(502, std::string(when) + ": " + reason(ec));
    }
    return Outcome::Done;
  };

  const auto sent_at = Clock::now();
  bhttp::request_serializer<bhttp::buffer_body> serializer{request};
  request.body().data = nullptr;
  request.body().size = 0;
  request.body().more = true;
  auto send_piece = [&](const char* data, size_t size, bool more) -> asio::awaitable<boost::system::error_code> {
    request.body().data = size == 0 ? nullptr : const_cast<char*>(data);
    request.body().size = size;
    request.body().more = more;
    auto [ec, ignored] = co_await bhttp::async_write(stream, serializer, nothrow);
    (void)ignored;
    if (ec == bhttp::error::need_buffer) ec = {};
    co_return ec;
  };
  // The head goes with what was read of the body, and with the body's end when that is all of
  // it: a short request is one write.
  if (auto ec = co_await send_piece(prefix.data(), prefix.size(), !parser.is_done())) {
    co_return upstream_failed(ec, "closed the connection");
  }
  // A client that writes each row as its own chunk would cost a read and a write per row: what
  // arrives is gathered in `in` up to the byte bound, and no longer than the wait from its first
  // byte, before it goes. Gathered bytes are held against the transport's budget until they are
  // sent; a piece the budget cannot hold goes at once.
  Gathered gathered(call->proxy->settings.upload_gather);
  uint64_t counted = 0;
  std::optional<asio::steady_timer> gather_timer;
  // While gathered bytes wait, the client's socket reports itself readable only once the byte
  // bound's worth has come: each small arrival would otherwise wake the reactor for nothing.
  // Lowered again before any read, so that no read waits for it.
  struct LowWater {
    asio::ip::tcp::socket& socket;
    bool raised = false;
    void set(bool raise, size_t bytes) {
      if (raise == raised) return;
      boost::system::error_code ignored;
      socket.set_option(asio::socket_base::receive_low_watermark(raise ? static_cast<int>(bytes) : 1), ignored);
      raised = raise;
    }
    ~LowWater() { set(false, 1); }
  } low_water{call->client()};
  auto send_gathered = [&]() -> asio::awaitable<boost::system::error_code> {
    const size_t size = gathered.size();
    gathered.sent();
    auto ec = co_await send_piece(call->in.data(), size, !parser.is_done());
    call->exchange->release(counted);
    counted = 0;
    co_return ec;
  };
  while (!parser.is_done()) {
    if (gathered.size() > 0) {
      // Wait out the rest of the bound, then take whatever came meanwhile; with nothing there,
      // what is gathered goes now.
      if (Gathered::Clock::now() < gathered.due()) {
        low_water.set(true, call->proxy->settings.upload_gather.bytes);
        if (!gather_timer) gather_timer.emplace(co_await asio::this_coro::executor);
        gather_timer->expires_at(gathered.due());
        co_await gather_timer->async_wait(nothrow);
        low_water.set(false, 1);
      }
      boost::system::error_code ignored;
      if (call->client().available(ignored) == 0) {
        if (auto ec = co_await send_gathered()) co_return upstream_failed(ec, "closed the connection");
        continue;
      }
    }
    auto piece = co_await read_client_piece(*call, gathered.size());
    if (!piece && is_malformed(piece.error())) {
      // What the upstream got of it is no request: the connection goes, and the query with it.
      drop_upstream_query(*call);
      refuse_malformed_body(*call, piece.error());
      co_return Outcome::Done;
    }
    if (!piece) {
      abandon(call);
      co_return Outcome::Done;
    }
    const bool held = *piece == 0 || parser.is_done() || call->exchange->hold(*piece).has_value();
    if (held && !parser.is_done()) counted += *piece;
    if (gathered.arrived(*piece, parser.is_done(), held, Gathered::Clock::now()) && gathered.size() > 0) {
      if (auto ec = co_await send_gathered()) co_return upstream_failed(ec, "closed the connection");
    }
  }
  if (!serializer.is_done()) {
    if (auto ec = co_await send_piece(nullptr, 0, false)) co_return upstream_failed(ec, "closed the connection");
  }

  // The upstream works; the client is watched meanwhile.
  call->exchange->waiting_elsewhere = true;
  watch_client(call);
  auto executor = co_await asio::this_coro::executor;
  Deadline head_deadline(executor);
  bool head_expired = false;
  if (call->proxy->settings.head_timeout.count() > 0) {
    head_deadline.arm(call->proxy->settings.head_timeout, [&head_expired, target = call->connection.get()] {
      head_expired = true;
      target->close();
    });
  }
  // Beast reads as much as the buffer has room for, and no less than 512 bytes: a buffer sized
  // for a head would bring a large answer in half-kilobyte reads.
  call->connection->buffer.reserve(kPiece);
  std::optional<bhttp::response_parser<bhttp::buffer_body>> answer;
  const bool head_request = request.method() == bhttp::verb::head;
  for (;;) {
    answer.emplace();
    answer->body_limit(boost::none);
    if (head_request) answer->skip(true);
    auto [ec, ignored] = co_await bhttp::async_read_header(stream, call->connection->buffer, *answer, nothrow);
    (void)ignored;
    if (ec) {
      head_deadline.disarm();
      call->exchange->waiting_elsewhere = false;
      if (head_expired && !call->client_gone) {
        co_await end_watch(call);
        drop_upstream_query(*call);
        call->respond(504, "gave no answer within " + seconds_text(call->proxy->settings.head_timeout));
        co_return Outcome::Done;
      }
      if (!call->client_gone) co_await end_watch(call);
      co_return upstream_failed(ec, "closed the connection before answering");
    }
    const unsigned interim = answer->get().result_int();
    if (interim < 100 || interim >= 200 || interim == 101) break;
  }
  head_deadline.disarm();
  answered = true;
  call->latency = Clock::now() - sent_at;
  call->status = answer->get().result_int();

  // The start of an error answer to a rewritten query, read before anything goes to the client:
  // a learned type may be stale (the table changed, or the session sees another one), and then
  // the query goes again as written, so that it never fails for the rewrite's sake.
  std::string held;
  bool positions_translated = false;  // `held` is the whole answer, and its length changed
  if (rewritten && call->status >= 400 && !head_request) {
    answer->eager(true);
    while (!answer->is_done() && held.size() < kPiece) {
      answer->get().body().data = call->out.data();
      answer->get().body().size = call->out.size();
      auto [ec, ignored] = co_await bhttp::async_read_some(stream, call->connection->buffer, *answer, nothrow);
      (void)ignored;
      if (ec == bhttp::error::need_buffer) ec = {};
      if (call->client_gone) {
        abandon(call);
        co_return Outcome::Done;
      }
      if (ec) {
        co_await end_watch(call);
        co_return upstream_failed(ec, "closed the connection");
      }
      held.append(call->out.data(), call->out.size() - answer->get().body().size);
    }
    if (answer->is_done() && is_type_mismatch(answer->get(), held)) {
      co_await end_watch(call);
      if (call->client_gone) {
        abandon(call);
        co_return Outcome::Done;
      }
      call->exchange->waiting_elsewhere = false;
      if (answer->get().keep_alive() && call->connection->buffer.size() == 0) {
        call->proxy->upstreams.give(UpstreamPool::key(call->base), std::move(call->connection));
      } else {
        call->connection->close();
      }
      call->connection.reset();
      co_return Outcome::RetryAsWritten;
    }
    // A position the server names is in the query it was sent: told again in the client's text.
    // A compressed error is left as it came.
    if (answer->is_done() && answer->get().find(bhttp::field::content_encoding) == answer->get().end()) {
      std::string translated = translate_error_positions(held, call->replacements, call->client_sql);
      if (translated != held) {
        held = std::move(translated);
        positions_translated = true;
      }
    }
  }

  bhttp::response<bhttp::buffer_body> response;
  response.version(11);
  response.result(call->status);
  copy_response_fields(answer->get(), response);
  if (!rewrite_summary.empty()) response.set("X-Quillet-Rewrites", rewrite_summary);
  const bool bodiless = head_request || call->status == 204 || call->status == 304;
  if (bodiless) {
    if (auto length = answer->get().find(bhttp::field::content_length); length != answer->get().end()) {
      response.set(bhttp::field::content_length, length->value());
    }
  } else if (positions_translated) {
    response.content_length(held.size());
  } else if (const auto length = answer->content_length()) {
    response.content_length(*length);
  } else if (parser.get().version() >= 11) {
    response.chunked(true);
  }
  // An HTTP/1.0 client knows no chunked coding: an answer of unknown length goes to it raw, and
  // closing the connection marks its end.
  const bool delimited_by_close = !bodiless && !response.chunked() && !response.has_content_length();
  const bool client_keep_alive = parser.get().keep_alive() && !delimited_by_close;
  response.keep_alive(client_keep_alive);
  bhttp::response_serializer<bhttp::buffer_body> to_client{response};
  call->exchange->waiting_elsewhere = false;
  auto client_failed = [&]() -> Outcome {
    call->client_gone = true;
    // Once the upstream's answer is complete its query is over, and a client that closed its
    // connection, typically as soon as it had read that answer, leaves nothing to stop there.
    if (answer->is_done()) call->query_id.clear();
    abandon(call);
    return Outcome::Done;
  };
  // The head goes with the first piece and the last piece with the end, so that a short answer
  // is one write to the client. False when the client is gone.
  auto send_to_client = [&](const char* data, size_t size, bool more) -> asio::awaitable<bool> {
    response.body().data = size == 0 ? nullptr : const_cast<char*>(data);
    response.body().size = size;
    response.body().more = more;
    call->answer_started = true;
    auto [ec, ignored] = co_await bhttp::async_write(call->exchange->stream, to_client, nothrow);
    (void)ignored;
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec || call->client_gone) co_return false;
    ++call->exchange->moves;
    call->bytes_out += size;
    co_return true;
  };
  if (!bodiless) {
    if (!held.empty() && !co_await send_to_client(held.data(), held.size(), !answer->is_done())) {
      co_return client_failed();
    }
    // By default the parser stops after each chunk it reads, however much more the buffer holds:
    // with ClickHouse's 4 KiB chunks every piece relayed would be 4 KiB, a write and a wait each.
    // Eager, it fills the piece from what has come.
    answer->eager(true);
    while (!answer->is_done()) {
      answer->get().body().data = call->out.data();
      answer->get().body().size = call->out.size();
      call->exchange->waiting_elsewhere = true;
      auto [ec, ignored] = co_await bhttp::async_read_some(stream, call->connection->buffer, *answer, nothrow);
      (void)ignored;
      call->exchange->waiting_elsewhere = false;
      if (ec == bhttp::error::need_buffer) ec = {};
      if (call->client_gone) co_return client_failed();
      if (ec) {
        co_await end_watch(call);
        co_return upstream_failed(ec, "closed the connection");
      }
      const size_t bytes = call->out.size() - answer->get().body().size;
      if (bytes == 0) continue;
      if (!co_await send_to_client(call->out.data(), bytes, !answer->is_done())) co_return client_failed();
    }
  }
  if (!to_client.is_done() && !co_await send_to_client(nullptr, 0, false)) co_return client_failed();

  co_await end_watch(call);
  if (call->client_gone) co_return client_failed();
  // The connection serves another request only when this one ended cleanly where both sides
  // agree it did.
  if (answer->is_done() && answer->get().keep_alive() && call->connection->buffer.size() == 0) {
    call->proxy->upstreams.give(UpstreamPool::key(call->base), std::move(call->connection));
  } else {
    call->connection->close();
    call->connection.reset();
  }
  call->finish(client_keep_alive);
  co_return Outcome::Done;
}

}  // namespace

asio::awaitable<Outcome> relay(std::shared_ptr<Call> call, bool reused, bhttp::request<bhttp::buffer_body>& request,
                               const std::string& prefix, const std::string& rewrite_summary, bool rewritten) {
  if (call->connection->secure) {
    co_return co_await relay_on(call, *call->connection->secure, reused, request, prefix, rewrite_summary, rewritten);
  }
  co_return co_await relay_on(call, *call->connection->plain, reused, request, prefix, rewrite_summary, rewritten);
}

}  // namespace quillet::server::proxy
