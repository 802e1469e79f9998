#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "http/message.h"
#include "http/stream.h"

namespace quillet::server::http {

// How a streamed exchange ended, for the access log, the handler's record and the connection.
struct StreamEnd {
  unsigned status = 0;
  uint64_t bytes_in = 0;   // request body bytes read from the client
  uint64_t bytes_out = 0;  // answer body bytes written to the client
  // Read the next request on this connection; otherwise it closes.
  bool keep_alive = false;
};

// A request served as a stream. Once its head has been read and admitted (and a client that
// expects "100 Continue" has been told to go on), the transport lends the connection to the
// handler, which reads the body and writes the answer itself, a bounded piece at a time, on the
// stream's executor. The handler gives the connection back with `finish` or `respond`, exactly
// once; until then the transport neither reads nor writes on it.
struct Exchange {
  Stream& stream;
  // Bytes already read past the head: the parser takes the body from here first.
  boost::beast::flat_buffer& buffer;
  // Holds the head; the body is still to be read through it.
  boost::beast::http::request_parser<boost::beast::http::buffer_body>& parser;
  // The head as `admit` saw it (its body empty).
  Request head;
  // Gives the connection back after the handler wrote the whole answer.
  std::function<void(StreamEnd)> finish;
  // Gives the connection back with a whole answer for the transport to write, as for any other
  // request: for refusals before anything was written. The connection is kept only when the
  // body was read to its end.
  std::function<void(Response)> respond;
  // Set by the handler while it waits on someone other than the client (an upstream server):
  // the connection's idle watch does not count that time as the client's idleness. Otherwise a
  // client that moves no byte for the idle timeout has its connection closed, which the
  // handler sees as an error on its next read or write.
  bool waiting_elsewhere = false;
  // The handler adds one for each read or write on the client's connection that completed.
  uint64_t moves = 0;
  // Counts `bytes` more of the request's body as held in the handler's memory, against the
  // transport's budget and the caller's share of it, as the transport does for bodies it reads
  // itself; the reason for a refusal, which counts nothing, when either would be passed. What is
  // held is given back when the exchange is, or earlier through `release`. Call on the stream's
  // executor.
  std::function<std::expected<void, std::string>(uint64_t)> hold{};
  std::function<void(uint64_t)> release{};
};

}  // namespace quillet::server::http
