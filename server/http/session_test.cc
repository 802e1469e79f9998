/*
 * Drives real connections through the listener, transport and session over loopback, with raw HTTP
 * text as input and the raw reply as evidence. The fixture runs the server's io_context on its own
 * thread, while each test acts as a blocking client on the test thread. A handler under test
 * control chooses by request path between a whole answer and taking over the connection, and keeps
 * records that the tests compare with what came over the wire. State shared between the threads is
 * set before a request is sent and read after its connection has ended.
 */
#include "http/session.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "http/listener.h"

namespace quillet::server::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using net::ip::tcp;

// A caller's share of `limit` body bytes.
struct CountingShare : Share {
  explicit CountingShare(uint64_t limit_in) : limit(limit_in) {}
  // A hold that would pass the limit changes nothing, so there is nothing to release after a
  // false. Reaching the limit exactly is let: with 60 of 100 held, 40 more fit and 41 do not.
  bool hold(uint64_t bytes) override {
    if (held + bytes > limit) return false;
    held += bytes;
    return true;
  }
  void release(uint64_t bytes) override { held -= bytes; }
  const uint64_t limit;
  std::atomic<uint64_t> held = 0;
};

// Streams `/echo` back in pieces of at most 5 bytes, chunked; refuses `/refuse` through
// `respond` before reading its body; for `/hold/N` counts N bytes as held through the exchange
// and answers whether that was let; answers everything else whole. The next request admitted
// takes `share`, when one is set.
class EchoHandler : public Handler {
 public:
  struct Record {
    std::string method, path;
    unsigned status;
    uint64_t in, out;
  };

  std::expected<Admission, Response> admit(const Request& head) override {
    const bool streamed =
        head.target.starts_with("/echo") || head.target.starts_with("/refuse") || head.target.starts_with("/hold/");
    // The share is moved out, not copied, so the handler keeps no reference and a test can see
    // when the request lets go of it. A second request on the same connection gets a null share.
    return Admission{1 << 20, false, streamed, std::exchange(share, nullptr)};
  }
  Response handle(Request request) override {
    Response response;
    response.content_type = "text/plain";
    response.body = "whole:" + request.body;
    return response;
  }
  void stream(std::shared_ptr<Exchange> exchange) override {
    if (exchange->head.target.starts_with("/refuse")) return exchange->respond(error_response(403, "no"));
    if (exchange->head.target.starts_with("/hold/")) {
      // "/hold/" is 6 characters long, so "/hold/60" holds 60 bytes. No body has to be sent for
      // it.
      auto held = exchange->hold(std::stoull(exchange->head.target.substr(6)));
      // Read before responding: once the request ends its bytes are given back, and the total
      // would show 0.
      held_while_lent = transport_held();
      if (held) return exchange->respond(Response{200, "text/plain", "held", {}});
      Response refused = error_response(503, held.error());
      refused.retry_after = "1";
      return exchange->respond(std::move(refused));
    }
    auto echo = std::make_shared<Echo>(std::move(exchange));
    echo->start();
  }
  void record(std::string_view method, std::string_view path, unsigned status, uint64_t in, uint64_t out) override {
    // Requests are recorded off the test thread, so readers of the list take the same mutex.
    std::lock_guard lock(mutex);
    records.push_back({std::string(method), std::string(path), status, in, out});
  }

  std::mutex mutex;
  std::vector<Record> records;
  std::shared_ptr<Share> share;
  std::function<uint64_t()> transport_held;
  uint64_t held_while_lent = 0;

 private:
  // Alternates one read with one write until the request body is done. Only one operation is
  // pending at a time, which is what lets both directions share `piece`. Each completion handler
  // holds a shared_ptr to the echo, so it lives as long as an operation is pending and goes away
  // once finish() is called and nothing new is started.
  struct Echo : std::enable_shared_from_this<Echo> {
    explicit Echo(std::shared_ptr<Exchange> exchange_in) : exchange(std::move(exchange_in)) {}

    void start() {
      answer.version(11);
      answer.result(bhttp::status::ok);
      answer.chunked(true);
      answer.body().data = nullptr;
      answer.body().more = true;
      // The serializer refers to `answer` and does not copy it, so both are members, and later
      // changes to the body fields are what it sends next.
      serializer.emplace(answer);
      bhttp::async_write_header(exchange->stream, *serializer, [self = shared_from_this()](beast::error_code ec, size_t) {
        if (ec) return self->exchange->finish({500, 0, 0, false});
        self->read();
      });
    }
    void read() {
      auto& parser = exchange->parser;
      if (parser.is_done()) {
        // No data and nothing more to come makes the serializer write the closing zero-length
        // chunk.
        answer.body().data = nullptr;
        answer.body().more = false;
        return write();
      }
      parser.get().body().data = piece;
      parser.get().body().size = sizeof piece;
      // A read may fetch bytes beyond this body. They stay in the exchange's buffer, which is how
      // a following request sent in the same burst survives the loan.
      bhttp::async_read_some(exchange->stream, exchange->buffer, parser,
                             [self = shared_from_this()](beast::error_code ec, size_t) {
                               // need_buffer only says that `piece` is full while the body goes
                               // on, so it counts as success.
                               if (ec && ec != bhttp::error::need_buffer) return self->exchange->finish({500, 0, 0, false});
                               ++self->exchange->moves;
                               // The parser lowers `size` to the space left over. A 12-byte body
                               // gives 5, 5 and 2 bytes: after the last read 3 remain, and 5 - 3 =
                               // 2.
                               const size_t got = sizeof self->piece - self->exchange->parser.get().body().size;
                               self->in += got;
                               self->answer.body().data = self->piece;
                               self->answer.body().size = got;
                               self->answer.body().more = true;
                               self->write();
                             });
    }
    void write() {
      bhttp::async_write(exchange->stream, *serializer, [self = shared_from_this()](beast::error_code ec, size_t bytes) {
        // With `more` set, the serializer reports need_buffer once the current piece is written
        // and it wants the next.
        if (ec == bhttp::error::need_buffer) ec = {};
        if (ec) return self->exchange->finish({500, 0, 0, false});
        self->out += bytes;
        // An echo sends as many body bytes as it received, so `in` serves for both counts; the
        // bytes written also include the chunk framing. The last field is true only on this path,
        // where the body was read to its end.
        if (self->serializer->is_done()) return self->exchange->finish({200, self->in, self->in, true});
        self->read();
      });
    }

    std::shared_ptr<Exchange> exchange;
    bhttp::response<bhttp::buffer_body> answer;
    std::optional<bhttp::response_serializer<bhttp::buffer_body>> serializer;
    char piece[5];
    uint64_t in = 0, out = 0;
  };
};

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    transport = std::make_shared<Transport>(handler, workers, Settings{});
    handler.transport_held = [this] { return transport->held_body_bytes(); };
    listener = std::make_shared<Listener>(io, transport);
    // Port 0 lets the system pick a free port; the clients connect to the endpoint that open()
    // returns.
    auto bound = listener->open(tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    ASSERT_TRUE(bound.has_value());
    endpoint = *bound;
    listener->start();
    // Started last, because run() returns as soon as the io_context has no work.
    thread = std::thread([this] { io.run(); });
  }
  void TearDown() override {
    listener->stop();
    io.stop();
    // A std::thread destroyed while still joinable terminates the process, and joining also
    // ensures no server code runs while the members are destroyed.
    thread.join();
  }

  // Sends `requests` on one connection and reads until the server closes it or `answers`
  // answers have come.
  std::string exchange(const std::string& requests) {
    net::io_context client;
    tcp::socket socket(client);
    socket.connect(endpoint);
    net::write(socket, net::buffer(requests));
    // Tells the server that no further request follows. Without it, a kept-alive connection would
    // leave the read below waiting.
    socket.shutdown(tcp::socket::shutdown_send);
    std::string received;
    boost::system::error_code ec;
    // Reads until an error, normally end of file. Passing `ec` keeps that from throwing, and what
    // arrived before it is returned.
    net::read(socket, net::dynamic_buffer(received), ec);
    return received;
  }

  // Members are destroyed in reverse order, so the handler, the workers and the io_context outlast
  // the listener and transport built on them.
  EchoHandler handler;
  WorkerPool workers{1};
  net::io_context io;
  std::shared_ptr<Transport> transport;
  std::shared_ptr<Listener> listener;
  tcp::endpoint endpoint;
  std::thread thread;
};

TEST_F(SessionTest, LendsTheConnectionAndTakesItBackForTheNextRequest) {
  const std::string received = exchange(
      "POST /echo?password=secret HTTP/1.1\r\nHost: x\r\nContent-Length: 12\r\n\r\nhello, world"
      "POST /whole HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nxyz\r\n0\r\n\r\n");
  // The echo arrives in pieces of the handler's buffer, then the whole answer, then the next echo.
  const size_t first = received.find("hello");
  const size_t whole = received.find("whole:abc");
  const size_t last = received.find("xyz");
  EXPECT_NE(first, std::string::npos) << received;
  // The second 5-byte piece of "hello, world", found unbroken because it travels as one chunk.
  EXPECT_NE(received.find(", wor"), std::string::npos) << received;
  EXPECT_NE(received.find("\r\n0\r\n\r\n"), std::string::npos) << received;
  ASSERT_NE(whole, std::string::npos) << received;
  ASSERT_NE(last, std::string::npos) << received;
  EXPECT_LT(first, whole);
  EXPECT_LT(whole, last);

  std::lock_guard lock(handler.mutex);
  ASSERT_EQ(handler.records.size(), 3u);
  // No query string reaches the record (nor the access log).
  EXPECT_EQ(handler.records[0].path, "/echo");
  EXPECT_EQ(handler.records[0].in, 12u);
  EXPECT_EQ(handler.records[1].path, "/whole");
  EXPECT_EQ(handler.records[1].in, 3u);
  // Counts the decoded body "xyz", without the chunk sizes and line ends around it.
  EXPECT_EQ(handler.records[2].in, 3u);
}

TEST_F(SessionTest, ARefusalBeforeTheBodyIsReadEndsTheConnection) {
  const std::string received = exchange(
      "POST /refuse HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nabcde"
      "POST /whole HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_TRUE(received.starts_with("HTTP/1.1 403")) << received;
  // The five unread body bytes stand between the refused head and the next request, so the second
  // request must go unanswered.
  EXPECT_EQ(received.find("whole:"), std::string::npos) << received;
}

TEST_F(SessionTest, ARefusalOfABodilessRequestKeepsTheConnection) {
  const std::string received = exchange(
      "GET /refuse HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /whole HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_TRUE(received.starts_with("HTTP/1.1 403")) << received;
  // With no body left unread, the next head follows directly and the connection can go on.
  EXPECT_NE(received.find("whole:abc"), std::string::npos) << received;
}

// An HTTP/1.0 client knows no chunked coding: the transport's own answers always carry a length.
TEST_F(SessionTest, AnHttp10ClientGetsAnAnswerOfKnownLength) {
  const std::string received = exchange("POST /whole HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_TRUE(received.starts_with("HTTP/1.1 200")) << received;
  // "whole:" is 6 bytes and "abc" is 3, which makes 9.
  EXPECT_NE(received.find("Content-Length: 9\r\n"), std::string::npos) << received;
  EXPECT_EQ(received.find("chunked"), std::string::npos) << received;
  EXPECT_TRUE(received.ends_with("\r\n\r\nwhole:abc")) << received;
}

// Body bytes a request holds count against the transport's total and its caller's share, whether
// the transport reads the body or a streamed handler holds it; both are given back, and the share
// let go, when the request ends, refused or answered.
TEST_F(SessionTest, HeldBytesCountAgainstTheCallersShareUntilTheRequestEnds) {
  // Each case gets a share of 100 bytes. Chunk sizes are hexadecimal, so 40 means 64 bytes: the
  // first chunk fits, but both make 128 and are refused midway. `held_while_lent` is 0 for
  // "/whole" because stream() never runs there, and for a refused hold because nothing was added.
  const struct {
    std::string name;
    std::string request;
    std::string answer;  // the start of it
    uint64_t held_while_lent;
  } cases[] = {
      {"a streamed handler within the share", "GET /hold/60 HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200", 60},
      {"a streamed handler past the share", "GET /hold/101 HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 503", 0},
      {"a body read whole within the share", "POST /whole HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc",
       "HTTP/1.1 200", 0},
      {"a body read whole past the share",
       "POST /whole HTTP/1.1\r\nHost: x\r\nContent-Length: 101\r\n\r\n" + std::string(101, 'x'), "HTTP/1.1 503", 0},
      {"a chunked body past the share as it comes",
       "POST /whole HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n40\r\n" + std::string(64, 'x') +
           "\r\n40\r\n" + std::string(64, 'x') + "\r\n0\r\n\r\n",
       "HTTP/1.1 503", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto share = std::make_shared<CountingShare>(100);
    std::weak_ptr<CountingShare> watched = share;
    // Moved so that the test keeps only the weak pointer; a strong one here would stop it from
    // ever expiring.
    handler.share = std::move(share);
    handler.held_while_lent = 0;
    const std::string received = exchange(c.request);
    EXPECT_TRUE(received.starts_with(c.answer)) << received;
    if (c.answer.ends_with("503")) {
      EXPECT_NE(received.find("Retry-After: 1"), std::string::npos) << received;
    }
    EXPECT_EQ(handler.held_while_lent, c.held_while_lent);
    EXPECT_TRUE(watched.expired());
    EXPECT_EQ(transport->held_body_bytes(), 0u);
  }
}

}  // namespace
}  // namespace quillet::server::http
