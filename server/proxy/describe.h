#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/forwarding.h"
#include "proxy/identity.h"
#include "proxy/state.h"
#include "url/url.h"

namespace quillet::server::proxy {

// Who asks for a table's types: what a DESCRIBE sent on the client's behalf carries of its
// request (credentials, database, session, nothing else), and the parts of the cache's key.
struct Asker {
  Credentials credentials;
  std::optional<std::string> database;        // the `database` parameter
  std::optional<std::string> database_field;  // X-ClickHouse-Database
  std::vector<std::string> session_parameters;  // session_id, session_check, session_timeout, encoded
  std::string session_id;
  std::string identity;  // the credentials' keyed hash
  std::string database_in_effect;
};

// The asker of a request, from its head and query string.
Asker asker_of(const boost::beast::http::fields& head, std::string_view raw_query, const IdentityHasher& identities);

// The type cache's key for `table` as `asker` sees it at the destination.
std::string types_key(const std::string& destination_id, const Asker& asker, std::string_view table);

// DESCRIBE TABLE upstream as the client, in its session if it has one, so that the types are
// the ones its query will meet; on the connection's executor, within the describe timeout and
// the destination's share of DESCRIBEs. The answer's TabSeparated text, or why there is none.
boost::asio::awaitable<std::expected<std::string, std::string>> describe_upstream(std::shared_ptr<Proxy::State> proxy,
                                                                                  url::Url base,
                                                                                  std::string destination_id,
                                                                                  std::shared_ptr<const Asker> asker,
                                                                                  std::string table);

}  // namespace quillet::server::proxy
