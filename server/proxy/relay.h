#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>

#include "proxy/call.h"

namespace quillet::server::proxy {

// Whether a read of the client's body failed on what the client sent (a bad chunk, say) rather
// than on the connection: the client is still there to be told.
bool is_malformed(const boost::system::error_code& ec);

// Refuses a request whose body turned out malformed, before any of the answer was sent.
void refuse_malformed_body(Call& call, const boost::system::error_code& ec);

// Reads a piece of the client's body into `call.in` from `offset` on: the number of bytes, or
// the error.
boost::asio::awaitable<std::expected<size_t, boost::system::error_code>> read_client_piece(Call& call,
                                                                                          size_t offset = 0);

enum class Outcome { Done, RetryOnFreshConnection, RetryAsWritten };

// Sends the request on the call's upstream connection (`prefix`, then whatever of the client's
// body is still unread) and relays the answer to the client in pieces, watching the client
// meanwhile. Ends the call unless it asks for another try: on a fresh connection when a reused
// one failed before anything was sent of the client's own stream, or as the client wrote it
// when `rewritten` (the request carries learned types) and the upstream refused a type.
// `rewrite_summary`, when not empty, goes to the client as X-Quillet-Rewrites.
boost::asio::awaitable<Outcome> relay(std::shared_ptr<Call> call, bool reused,
                                      boost::beast::http::request<boost::beast::http::buffer_body>& request,
                                      const std::string& prefix, const std::string& rewrite_summary, bool rewritten);

}  // namespace quillet::server::proxy
