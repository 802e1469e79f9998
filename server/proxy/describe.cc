/*
 * Asks an upstream for a table's column types on a client's behalf and bounds how many such
 * requests a destination has in flight. asker_of takes the credentials, database and session out
 * of the client's request; types_key builds a cache key from them, and describe_upstream sends
 * them along with a DESCRIBE TABLE statement. The count of requests in flight is shared under a
 * mutex: begin_describe takes a place and end_describe gives it back.
 */
#include "proxy/describe.h"

#include <mutex>

#include "proxy/fetch.h"
#include "proxy/type_cache.h"
#include "url/percent_encode.h"

namespace quillet::server::proxy {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

// A true result obliges the caller to call end_describe once; after false it must not, since
// nothing was counted. With a limit of 2, a third request is turned away until one of the first
// two ends.
bool Proxy::State::begin_describe(const std::string& destination_id) {
  std::lock_guard lock(describe_mutex);
  auto& count = describes_in_flight[destination_id];
  if (count >= settings.max_describes_per_destination) {
    // The lookup above creates an entry when there was none. A count of zero can be refused only
    // when the limit itself leaves no room, and the new entry is then removed so that refusals do
    // not fill the map.
    if (count == 0) describes_in_flight.erase(destination_id);
    return false;
  }
  ++count;
  return true;
}

void Proxy::State::end_describe(const std::string& destination_id) {
  std::lock_guard lock(describe_mutex);
  const auto it = describes_in_flight.find(destination_id);
  // Entries go when their count reaches zero, so the map holds only destinations with a DESCRIBE
  // in flight.
  if (it != describes_in_flight.end() && --it->second == 0) describes_in_flight.erase(it);
}

Asker asker_of(const bhttp::fields& head, std::string_view raw_query, const IdentityHasher& identities) {
  Asker asker;
  asker.credentials = credentials_of(head, raw_query);
  asker.identity = identities.identity(asker.credentials);
  asker.database = query_parameter(raw_query, "database");
  if (auto field = head.find("X-ClickHouse-Database"); field != head.end()) {
    asker.database_field = std::string(field->value());
  }
  // Either may name it; both are part of the key, so that neither can stand for the other.
  asker.database_in_effect = asker.database.value_or("");
  // The NUL marks where the parameter ends: database "ab" without a field gives "ab\0", while "a"
  // with the field "b" gives "a\0b".
  asker.database_in_effect += '\0';
  asker.database_in_effect += asker.database_field.value_or("");
  for (const std::string_view name : {"session_id", "session_check", "session_timeout"}) {
    auto value = query_parameter(raw_query, name);
    if (!value) continue;
    if (name == "session_id") asker.session_id = *value;
    std::string parameter(name);
    parameter += '=';
    // Encoded here because describe_upstream joins these parameters into the query string as they
    // stand.
    url::percent_encode(*value, url::EncodeSet::kComponent, parameter);
    asker.session_parameters.push_back(std::move(parameter));
  }
  return asker;
}

std::string types_key(const std::string& destination_id, const Asker& asker, std::string_view table) {
  // The session is part of the key because a temporary table exists only within its session: the
  // same name may have other columns in another one.
  return TypeCache::key({destination_id, asker.identity, asker.database_in_effect, asker.session_id, table});
}

// The arguments are taken by value so that they live in the coroutine's frame while it is
// suspended; `place` below refers to two of them.
asio::awaitable<std::expected<std::string, std::string>> describe_upstream(std::shared_ptr<Proxy::State> proxy,
                                                                           url::Url base, std::string destination_id,
                                                                           std::shared_ptr<const Asker> asker,
                                                                           std::string table) {
  if (!proxy->begin_describe(destination_id)) co_return std::unexpected("too many DESCRIBEs in flight");
  // Gives the place back on every way out from here on, also when the coroutine is destroyed while
  // it waits. It is set up only after begin_describe succeeded, so a refused request gives nothing
  // back.
  struct Place {
    Proxy::State& proxy;
    const std::string& destination_id;
    ~Place() { proxy.end_describe(destination_id); }
  } place{*proxy, destination_id};

  std::string parameters;
  auto add = [&parameters](std::string_view parameter) {
    if (!parameters.empty()) parameters += '&';
    parameters += parameter;
  };
  for (const auto& parameter : asker->credentials.parameters) add(parameter);
  if (asker->database) {
    std::string parameter = "database=";
    url::percent_encode(*asker->database, url::EncodeSet::kComponent, parameter);
    add(parameter);
  }
  for (const auto& parameter : asker->session_parameters) add(parameter);
  auto fields = asker->credentials.fields;
  if (asker->database_field) fields.emplace_back("X-ClickHouse-Database", *asker->database_field);
  fields.emplace_back("Content-Type", "text/plain; charset=utf-8");
  std::string statement = "DESCRIBE TABLE ";
  // `table` goes in as it is, so the caller must pass it already spelled as SQL.
  statement += table;
  statement += " FORMAT TabSeparated";
  const auto& settings = proxy->settings;
  auto answer = co_await fetch(proxy->upstreams, base, upstream_target(base, "", parameters), std::move(fields),
                               std::move(statement), settings.describe_timeout, settings.max_describe_bytes);
  if (!answer) co_return std::unexpected(answer.error());
  if (answer->status != 200) {
    // Only the code: the body is the server's, and the reason goes into a header.
    if (answer->body.starts_with("Code: 373,")) co_return std::unexpected("the session is busy");
    co_return std::unexpected("the upstream answered " + std::to_string(answer->status));
  }
  co_return std::move(answer->body);
}

}  // namespace quillet::server::proxy
