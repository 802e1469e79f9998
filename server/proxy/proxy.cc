#include "proxy/proxy.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "proxy/call.h"
#include "proxy/describe.h"
#include "proxy/error_text.h"
#include "proxy/external_data.h"
#include "proxy/fetch.h"
#include "proxy/kill_on_leave.h"
#include "proxy/relay.h"
#include "proxy/state.h"
#include "proxy/url_limit.h"
#include "http/gzip.h"
#include "url/percent_encode.h"

namespace quillet::server::proxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Column types learned from DESCRIBE TABLE are trusted this long; past it they are freed.
constexpr auto kTypesTtl = std::chrono::seconds(60);
// The value of X-Quillet-Rewrites when a learned type was refused and the query went again as written.
constexpr std::string_view kSentAgainAsWritten =
    "in_list_to_temp_table=0 (sent again as written: the server refused a learned column type)";

// Runs `job` on the worker pool and resumes the coroutine on its own executor with the result.
template <class T>
asio::awaitable<T> on_workers(http::WorkerPool& pool, std::function<T()> job) {
  auto executor = co_await asio::this_coro::executor;
  auto initiation = [&pool, executor](auto handler, std::function<T()> work) {
    auto held = std::make_shared<decltype(handler)>(std::move(handler));
    pool.submit([held, executor, work = std::move(work)] {
      T result = work();
      asio::post(executor, [held, result = std::move(result)]() mutable { std::move(*held)(std::move(result)); });
    });
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(T)>(initiation, asio::use_awaitable,
                                                                                   std::move(job));
}

}  // namespace

Proxy::State::State(ProxySettings settings_in, http::WorkerPool& workers_in, AddressCheck address_check,
                    ProxyEvents events_in)
    : settings(settings_in),
      workers(workers_in),
      events(std::move(events_in)),
      upstreams(settings_in.connect_timeout, std::move(address_check)),
      types(kTypesTtl, settings_in.type_cache_bytes) {
  sweeper = std::jthread([this](std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    while (!wake.wait_for(lock, stop, kTypesTtl / 4, [&stop] { return stop.stop_requested(); })) types.sweep();
  });
}

namespace {

// How a request's body holds SQL the proxy may read: as it is, or gzip- or deflate-compressed;
// not at all when it is a form of the client's own, ClickHouse's block compression, or in
// another coding.
enum class SqlBody { kNone, kPlain, kGzip, kDeflate };

SqlBody sql_body(const bhttp::fields& head, std::string_view raw_query) {
  if (auto type = head.find(bhttp::field::content_type); type != head.end()) {
    const std::string_view value(type->value().data(), type->value().size());
    if (value.size() >= 10 && beast::iequals(value.substr(0, 10), "multipart/")) return SqlBody::kNone;
  }
  const auto decompress = query_parameter(raw_query, "decompress");
  if (decompress && !decompress->empty() && *decompress != "0") return SqlBody::kNone;
  const auto coding = head.find(bhttp::field::content_encoding);
  if (coding == head.end()) return SqlBody::kPlain;
  const std::string_view value(coding->value().data(), coding->value().size());
  if (beast::iequals(value, "gzip") || beast::iequals(value, "x-gzip")) return SqlBody::kGzip;
  if (beast::iequals(value, "deflate")) return SqlBody::kDeflate;
  return SqlBody::kNone;
}

// A look at the request's SQL on a worker: the rewrite, or the table whose types must be learned
// first, or why the request goes as written.
struct Look {
  std::optional<UpstreamRewrite> rewrite;
  std::optional<std::string> table;  // to DESCRIBE; then `rewrite` is empty
  std::string types_key;             // the entry whose types the rewrite used
  std::string note;                  // for X-Quillet-Rewrites when nothing was moved
};

std::string not_learned(std::string_view why) {
  std::string note = "in_list_to_temp_table=0 (column types not learned: ";
  note += why;
  note += ')';
  return note;
}

asio::awaitable<void> forward(std::shared_ptr<Call> call) {
  auto& exchange = *call->exchange;
  auto& parser = exchange.parser;
  const auto& head = parser.get();
  exchange.stream.expires_never();
  parser.body_limit(boost::none);
  // A chunked upload's pieces fill the buffer whole, not one chunk at a time (see relay).
  parser.eager(true);
  // The answer goes out as a head and then pieces, each as soon as it comes: Nagle's algorithm
  // would hold a small piece back until the client acknowledged the last, which a client
  // delaying its acknowledgements makes 40 ms for a short answer.
  boost::system::error_code ignored;
  exchange.stream.socket().set_option(tcp::no_delay(true), ignored);
  call->watch_ended.emplace(co_await asio::this_coro::executor);

  auto parsed = url::parse(call->upstream.base_url);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || !parsed->host) {
    call->respond(502, "has no usable URL");
    co_return;
  }
  call->base = std::move(*parsed);

  std::vector<std::string> extra;
  std::string own_query_id;  // the id the proxy names the query by, when the client did not
  if (!runs_query(head.method_string(), call->rest, call->raw_query)) {
    // Nothing to stop if the client leaves.
  } else if (auto given = query_parameter(call->raw_query, "query_id")) {
    call->query_id = std::move(*given);
  } else {
    own_query_id = fresh_query_id();
  }
  const std::vector<std::string> extra_as_written = extra;

  // A POST's SQL, read whole when it may be rewritten; whatever was read goes first.
  std::string prefix;
  std::optional<UpstreamRewrite> rewrite;
  std::string summary;
  std::string used_types;
  std::shared_ptr<std::string> as_written;  // the SQL as it came, kept while a rewrite of it is on its way
  std::string raw_query = call->raw_query;
  const SqlBody form = sql_body(head, call->raw_query);
  const bool compressed = form == SqlBody::kGzip || form == SqlBody::kDeflate;
  if (head.method() == bhttp::verb::post && call->upstream.min_in_list_items > 0 && form != SqlBody::kNone) {
    const std::string url_query = query_parameter(call->raw_query, "query").value_or("");
    std::optional<bool> insert;
    if (!url_query.empty()) insert = starts_with_insert(url_query, true);
    const uint64_t limit = call->proxy->settings.max_sql_bytes;
    // The SQL read here is held like a body the transport reads: counted against the server's
    // budget and the caller's share before it is read (as it arrives when its length is not
    // announced), refused with 503 past either. An announced length too long to be rewritten
    // is not read here at all.
    const auto length = parser.content_length();
    const bool too_long = length && *length > limit - std::min<uint64_t>(url_query.size(), limit);
    uint64_t held = 0;
    auto refuse_busy = [&](const std::string& reason) { call->respond(503, reason, "1"); };
    if (length && !too_long) {
      if (auto counted = exchange.hold(*length); !counted) {
        refuse_busy(counted.error());
        co_return;
      }
      held = *length;
    }
    while (!too_long && !parser.is_done() && prefix.size() <= limit && !insert.value_or(false)) {
      auto piece = co_await read_client_piece(*call);
      if (!piece && is_malformed(piece.error())) {
        refuse_malformed_body(*call, piece.error());
        co_return;
      }
      if (!piece) {
        call->status = kClientGone;
        call->finish(false);
        co_return;
      }
      if (!length) {
        if (auto counted = exchange.hold(*piece); !counted) {
          refuse_busy(counted.error());
          co_return;
        }
        held += *piece;
      }
      prefix.append(call->in.data(), *piece);
      if (url_query.empty() && !insert && !compressed) insert = starts_with_insert(prefix, parser.is_done());
    }
    // An INSERT is not read on: what was counted for the rest of its announced length is not held.
    if (held > prefix.size()) exchange.release(held - prefix.size());
    // A compressed body is read as what it inflates to, which counts against the same limit and
    // budget; one that does not inflate within them goes as it came, for the server to judge.
    std::string as_came;
    bool readable = !compressed;
    if (compressed && parser.is_done() && !insert.value_or(false) && prefix.size() <= limit) {
      const auto coding = form == SqlBody::kGzip ? ::quillet::http::Coding::Gzip : ::quillet::http::Coding::Deflate;
      auto inflated = ::quillet::http::inflate_body(prefix, coding, limit - std::min<uint64_t>(url_query.size(), limit));
      if (inflated) {
        if (auto counted = exchange.hold(inflated->size()); !counted) {
          refuse_busy(counted.error());
          co_return;
        }
        as_came = std::move(prefix);
        prefix = std::move(*inflated);
        readable = true;
      }
    }
    if (url_query.empty() && !insert && readable) insert = starts_with_insert(prefix, true);
    // A list of n items takes at least 2n + 1 bytes, "(1,2)", and the SQL read is the URL's part,
    // a line feed and the body: SQL too short for the destination's least list holds none, and
    // goes without a trip to the workers.
    const uint64_t sql_size = url_query.size() + prefix.size();
    const bool may_hold_list = sql_size / 2 >= call->upstream.min_in_list_items;
    if (readable && parser.is_done() && !insert.value_or(false) && sql_size <= limit && may_hold_list) {
      auto body = std::make_shared<std::string>(std::move(prefix));
      auto proxy = call->proxy;
      auto asker = std::make_shared<const Asker>(asker_of(head, call->raw_query, proxy->identities));
      auto url_parameters = std::make_shared<const std::vector<std::string>>(parameter_names(call->raw_query));
      const uint64_t min_items = call->upstream.min_in_list_items;
      call->exchange->waiting_elsewhere = true;
      // Named, not a temporary of the co_await expression, which this compiler may destroy twice.
      const std::string destination_id = call->upstream.destination_id;
      // On a worker: the rewrite with the types known, asking `known` for them. The SQL is read
      // again once they are learned; reading it costs less than a round trip.
      auto plan = [body, url_query, min_items, url_parameters](
                      const std::function<std::optional<TableColumns>(std::string_view, Look&)>& known) {
        Look look;
        try {
          look.rewrite = rewrite_for_upstream(
              url_query, *body, min_items, [&](std::string_view table) { return known(table, look); },
              *url_parameters);
        } catch (const std::exception& e) {
          log_line(std::string("proxy: rewriting failed, the request goes as it came: ") + e.what());
          look = Look{};
        }
        if (look.table) look.rewrite.reset();
        return look;
      };
      std::function<Look()> first = [plan, proxy, asker, destination_id] {
        return plan([&](std::string_view table, Look& look) {
          auto key = types_key(destination_id, *asker, table);
          auto columns = proxy->types.find(key);
          if (columns) {
            look.types_key = std::move(key);
          } else {
            look.table = std::string(table);
          }
          return columns;
        });
      };
      Look look = co_await on_workers(proxy->workers, std::move(first));
      if (look.table) {
        // The DESCRIBE waits on the upstream here, on the connection's executor, never on a worker.
        auto learned = co_await describe_upstream(proxy, call->base, destination_id, asker, *look.table);
        if (!learned) {
          look = Look{};
          look.note = not_learned(learned.error());
        } else {
          auto answer = std::make_shared<std::string>(std::move(*learned));
          std::function<Look()> second = [plan, proxy, asker, destination_id, answer] {
            auto columns = parse_describe(*answer);
            if (!columns) {
              Look unread;
              unread.note = not_learned("the DESCRIBE answer cannot be read");
              return unread;
            }
            return plan([&](std::string_view table, Look& learned_look) {
              learned_look.types_key = types_key(destination_id, *asker, table);
              proxy->types.store(learned_look.types_key, *columns);
              return std::optional<TableColumns>(*columns);
            });
          };
          look = co_await on_workers(proxy->workers, std::move(second));
        }
      }
      call->exchange->waiting_elsewhere = false;
      rewrite = std::move(look.rewrite);
      if (rewrite) {
        call->client_sql = url_query.empty() ? *body : url_query + "\n" + *body;
        call->replacements = std::move(rewrite->replacements);
        as_written = compressed ? std::make_shared<std::string>(std::move(as_came)) : std::move(body);
        prefix = std::move(rewrite->body);
        summary = rewrite->summary;
        used_types = std::move(look.types_key);
        if (rewrite->drop_query_parameter) raw_query = without_parameter(raw_query, "query");
        for (const auto& [name, value] : rewrite->parameters) {
          std::string parameter;
          url::percent_encode(name, url::EncodeSet::kComponent, parameter);
          parameter += '=';
          url::percent_encode(value, url::EncodeSet::kComponent, parameter);
          extra.push_back(std::move(parameter));
        }
        if (call->proxy->events.lists_rewritten) {
          call->proxy->events.lists_rewritten(call->upstream.workspace, call->upstream.destination_id, rewrite->lists);
        }
      } else {
        prefix = compressed ? std::move(as_came) : std::move(*body);
        summary = std::move(look.note);
      }
    } else if (!as_came.empty()) {
      prefix = std::move(as_came);
    }
  }

  // Only a plain body can have the URL's SQL put in front of it.
  const bool sql_may_move = head.method() == bhttp::verb::post && form == SqlBody::kPlain;
  uint64_t moved = 0;  // bytes of the URL's SQL sent in front of the body
  bhttp::request<bhttp::buffer_body> request;
  auto prepare = [&] {
    auto url = fit_upstream_url(call->base, call->rest, raw_query, extra,
                                own_query_id.empty() ? "" : "query_id=" + own_query_id, sql_may_move && !rewrite,
                                call->proxy->settings.max_url_bytes);
    moved = 0;
    if (url.sql_in_body) {
      std::string sql = query_parameter(raw_query, "query").value_or("");
      if (!sql.empty()) sql += '\n';
      moved = sql.size();
      prefix.insert(0, sql);
      raw_query = std::move(url.raw_query);
    }
    // Without its id the query cannot be stopped when the client leaves.
    if (!own_query_id.empty()) call->query_id = url.query_id ? own_query_id : std::string();
    request = {};
    request.version(11);
    request.method_string(head.method_string());
    request.target(url.target);
    copy_request_fields(head, request, host_field(call->base), exchange.head.peer_address,
                        exchange.head.from_trusted_proxy);
    if (rewrite) {
      // The form goes uncompressed, whatever the client's body came in.
      request.erase(bhttp::field::content_encoding);
      request.set(bhttp::field::content_type, rewrite->content_type);
      request.content_length(prefix.size());
    } else if (as_written) {
      request.content_length(prefix.size());
    } else if (const auto length = parser.content_length()) {
      request.content_length(*length + moved);
    } else if (parser.chunked()) {
      request.chunked(true);
    } else if (moved > 0) {
      request.content_length(moved);
    }
    request.keep_alive(true);
  };
  prepare();

  const std::string key = UpstreamPool::key(call->base);
  for (bool fresh = false;;) {
    std::unique_ptr<Connection> connection = fresh ? nullptr : call->proxy->upstreams.take(key);
    const bool reused = connection != nullptr;
    if (!connection) {
      // While connecting, a client that leaves is noticed on the next read or write.
      call->exchange->waiting_elsewhere = true;
      auto made = co_await call->proxy->upstreams.connect(call->base);
      call->exchange->waiting_elsewhere = false;
      if (!made) {
        call->respond(made.error().status, made.error().cause);
        co_return;
      }
      connection = std::move(*made);
    }
    call->connection = std::move(connection);
    const bool rewritten = rewrite.has_value();
    const Outcome outcome = co_await relay(call, reused, request, prefix, summary, rewritten);
    if (outcome == Outcome::Done) break;
    if (outcome == Outcome::RetryAsWritten) {
      // The learned type is not the one the server meets: forgotten, and the query goes as it came.
      call->proxy->types.forget(used_types);
      rewrite.reset();
      call->replacements.clear();
      prefix = std::move(*as_written);
      raw_query = call->raw_query;
      extra = extra_as_written;
      summary = kSentAgainAsWritten;
      prepare();
      fresh = false;
      continue;
    }
    call->connection->close();
    call->connection.reset();
    fresh = true;
  }
}

}  // namespace

Proxy::Proxy(ProxySettings settings, http::WorkerPool& workers, AddressCheck address_check, ProxyEvents events)
    : state_(std::make_shared<State>(settings, workers, std::move(address_check), std::move(events))) {}

Proxy::~Proxy() = default;

size_t Proxy::pending_kills() const { return state_->pending_kills.load(); }

void Proxy::serve(std::shared_ptr<http::Exchange> exchange, Upstream upstream, std::string rest, std::string raw_query) {
  auto call = std::make_shared<Call>();
  call->proxy = state_;
  call->exchange = std::move(exchange);
  call->upstream = std::move(upstream);
  call->rest = std::move(rest);
  call->raw_query = std::move(raw_query);
  auto executor = call->exchange->stream.get_executor();
  asio::co_spawn(executor, forward(call), [call](std::exception_ptr failure) {
    if (!failure || call->ended) return;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      log_line(std::string("proxy: request to upstream of ") + call->upstream.destination_id + " failed: " + e.what());
    } catch (...) {
    }
    call->stop_watching = true;
    boost::system::error_code ignored;
    call->client().cancel(ignored);
    if (call->connection) call->connection->close();
    if (call->answer_started) {
      call->finish(false);
    } else {
      call->respond(502, "could not be reached: internal error");
    }
  });
}

}  // namespace quillet::server::proxy
