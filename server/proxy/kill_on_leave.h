#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "proxy/call.h"

namespace quillet::server::proxy {

// ClickHouse does not stop a query whose client went away: the proxy watches the client's
// connection while the upstream works and the answer goes out, and when the client leaves it
// drops the upstream connection and sends KILL QUERY with the client's own credentials.

// Reads from the client's connection while the upstream works and the answer goes out: a
// client that closes it has left, and its query upstream is stopped. Bytes of a next request
// are kept where the transport looks for them.
void watch_client(const std::shared_ptr<Call>& call);

// Stops the watch and waits until its read has ended.
boost::asio::awaitable<void> end_watch(const std::shared_ptr<Call>& call);

// The upstream connection is dropped, and the query on it stopped (counted in the proxy's
// pending kills until the KILL is answered).
void drop_upstream_query(Call& call);

// The client left: its query upstream is stopped and the call ends.
void abandon(const std::shared_ptr<Call>& call);

}  // namespace quillet::server::proxy
