#include "router.h"

#include <boost/asio/post.hpp>

#include "api/api.h"
#include "api/routes.h"
#include "proxy/forwarding.h"

namespace quillet::server {
namespace {

struct Target {
  Endpoint endpoint;
  std::string_view query;
  std::string id;
  std::string_view rest{};  // for the proxy: the path after the destination id and its slash
};

// The methods a route takes, as an Allow field names them.
std::string allowed_methods(const Route& route) {
  std::string allow;
  for (const auto& method : route.methods) {
    if (!method) continue;
    if (!allow.empty()) allow += ", ";
    allow += method->method;
  }
  return allow;
}

// The endpoint a request's method and target name, or the 404 or 405 answer.
std::expected<Target, Response> resolve(const Service& service, const Request& request) {
  std::string_view path = request.target;
  std::string_view query;
  if (const size_t mark = path.find('?'); mark != std::string_view::npos) {
    query = path.substr(mark + 1);
    path = path.substr(0, mark);
  }
  for (const Route& route : kRoutes) {
    const auto match = match_path(route, path);
    if (!match) continue;
    // Without counters there is nothing to show there.
    if (route.label == EndpointLabel::Metrics && !service.metrics) break;
    for (const auto& method : route.methods) {
      if (method && (method->method == kAnyMethod || method->method == request.method)) {
        return Target{method->endpoint, query, std::string(match->id), match->rest};
      }
    }
    Response response = error_response(405, "method not allowed");
    response.allow = allowed_methods(route);
    return std::unexpected(std::move(response));
  }
  return std::unexpected(error_response(404, "not found"));
}

// What a request is counted under, from its path alone (whatever its method or answer). A proxy
// path is counted as one even where it names no destination.
EndpointLabel endpoint_label(std::string_view path) {
  for (const Route& route : kRoutes) {
    if (match_path(route, path)) return route.label;
    if (route.shape == PathShape::kIdAndRest && path.starts_with(route.path) && path.size() > route.path.size() &&
        path[route.path.size()] == '/') {
      return route.label;
    }
  }
  return EndpointLabel::Other;
}

// Who sent a request for `endpoint`, from its head: a key's workspace where the endpoint takes
// one, nothing where none is needed; the refusal (401) otherwise. Looks the key up at most once,
// and not at all when its workspace is `known` already (from the key cache).
std::expected<Caller, Response> judge(Service& service, const Request& head, Endpoint endpoint,
                                      std::optional<int64_t> known = std::nullopt) {
  Caller caller;
  switch (endpoint) {
    case Endpoint::Health:
    case Endpoint::Ready:
    case Endpoint::Metrics:  // counts only: no key needed, as a scraper has none
    case Endpoint::Bootstrap:
      return caller;
    case Endpoint::Rewrite: {
      if (known) {
        caller.workspace = known;
        return caller;
      }
      auto workspace = rewrite_caller(service, head);
      if (!workspace) return std::unexpected(std::move(workspace.error()));
      caller.workspace = *workspace;
      return caller;
    }
    default: {
      if (known) {
        caller.workspace = known;
        return caller;
      }
      auto workspace = authenticate(service, head);
      if (!workspace) return std::unexpected(std::move(workspace.error()));
      caller.workspace = *workspace;
      return caller;
    }
  }
}

// What admission found of the request's caller, or, for a request routed without admission,
// the caller judged now.
std::expected<std::shared_ptr<const Caller>, Response> caller_of(Service& service, const Request& request,
                                                                 Endpoint endpoint) {
  if (auto admitted = std::dynamic_pointer_cast<const Caller>(request.admitted)) return admitted;
  auto judged = judge(service, request, endpoint);
  if (!judged) return std::unexpected(std::move(judged.error()));
  return std::make_shared<const Caller>(std::move(*judged));
}

// The share a request counts against: its workspace where a key is required. Where it is not,
// anyone can name or mint any workspace, so the client's address stands for the caller (the peer's,
// or the one a trusted proxy in front forwards for).
std::string share_key(const Service& service, const Request& head, std::optional<int64_t> workspace) {
  if (service.auth_required && workspace) return "workspace " + std::to_string(*workspace);
  return "address " + (head.client_address.empty() ? head.peer_address : head.client_address);
}

// The admission with the caller's share of requests in flight and held bytes; 429 when the
// caller has all its requests in flight already.
std::expected<http::Admission, Response> with_share(const Service& service, const Request& head,
                                                    std::optional<int64_t> workspace, http::Admission admission) {
  if (!service.shares) return admission;
  admission.share = service.shares->enter(share_key(service, head, workspace));
  if (!admission.share) {
    // Built whole: g++ 12 takes an assignment of "1" here for an overlapping copy.
    Response busy = error_response(429, service.auth_required ? "too many requests in flight for this workspace"
                                                              : "too many requests in flight from this address");
    return std::unexpected(Response{busy.status, std::move(busy.content_type), std::move(busy.body), {}, "1"});
  }
  return admission;
}

}  // namespace

Response route(Service& service, Request request) {
  auto target = resolve(service, request);
  if (!target) return std::move(target.error());
  auto caller = caller_of(service, request, target->endpoint);
  if (!caller) return std::move(caller.error());
  const std::optional<int64_t> workspace = (*caller)->workspace;
  switch (target->endpoint) {
    case Endpoint::Health:
      return json_response(200, R"({"status":"ok"})");
    case Endpoint::Ready: {
      if (auto reached = service.store.ping(); !reached) {
        return with_retry_after(error_response(503, "store unreachable"), "5");
      }
      return json_response(200, R"({"status":"ready"})");
    }
    case Endpoint::Bootstrap:
      return bootstrap(service, request);
    case Endpoint::Rewrite:
      return rewrite(service, request, target->query);
    case Endpoint::ListDestinations:
      return list_destinations(service, *workspace);
    case Endpoint::CreateDestination:
      return create_destination(service, request, *workspace);
    case Endpoint::GetDestination:
      return get_destination(service, *workspace, target->id);
    case Endpoint::UpdateDestination:
      return update_destination(service, request, *workspace, target->id);
    case Endpoint::DeleteDestination:
      return delete_destination(service, *workspace, target->id);
    case Endpoint::Proxy:
      // Served as a stream; one that reaches here was not admitted as one, and is refused as
      // its head would have been.
      return error_response(404, "not found");
    case Endpoint::Metrics: {
      Response response;
      response.content_type = kMetricsContentType;
      response.body = service.metrics->render();
      return response;
    }
  }
  return error_response(404, "not found");
}

http::Decision Router::admit(const Request& head) {
  // Before the key is looked at: served, a request a quillet proxy sent on would be a loop, or a
  // way in from that proxy's own network. 508 Loop Detected says so, and that trying again is
  // no use; the proxy hands it back to its client as it came.
  if (head.via_proxy) return std::unexpected(error_response(508, "request came through a quillet proxy"));
  auto target = resolve(service_, head);
  if (!target) return std::unexpected(std::move(target.error()));
  if (target->endpoint == Endpoint::Proxy && !service_.proxy) return std::unexpected(error_response(404, "not found"));
  if (target->endpoint == Endpoint::Bootstrap) {
    if (auto refused = refuse_bootstrap(service_, head, false)) return std::unexpected(std::move(*refused));
  }
  // A key the store must be asked about is asked on the store's threads, never here; one the
  // cache holds is taken as it found it.
  const std::optional<int64_t> known = cached_workspace(service_, head);
  if (service_.store_pool && !known && head.api_key && !head.api_key->empty()) {
    http::Admission pending;
    pending.later = [this, head, endpoint = target->endpoint](http::Decide decide) {
      const bool taken =
          service_.store_pool->submit([this, head, endpoint, decide] { decide(decide_on(head, endpoint, std::nullopt)); });
      if (!taken) decide(std::unexpected(store_busy()));
    };
    return pending;
  }
  return decide_on(head, target->endpoint, known);
}

http::Decision Router::decide_on(const Request& head, Endpoint endpoint, std::optional<int64_t> known) {
  auto judged = judge(service_, head, endpoint, known);
  if (!judged) return std::unexpected(std::move(judged.error()));
  const std::optional<int64_t> workspace = judged->workspace;
  auto caller = std::make_shared<const Caller>(std::move(*judged));
  // What calls the store is handled on the store's threads, where there are some.
  http::Runner on_store;
  if (service_.store_pool) {
    on_store = [pool = service_.store_pool](std::function<void()> job) { return pool->submit(std::move(job)); };
  }
  switch (endpoint) {
    case Endpoint::Health:
    case Endpoint::Metrics:
      return http::Admission{.body_limit = limits_.other, .heavy = false, .admitted = std::move(caller)};
    case Endpoint::Ready:
    case Endpoint::Bootstrap:
      return http::Admission{
          .body_limit = limits_.other, .heavy = false, .admitted = std::move(caller), .runner = std::move(on_store)};
    case Endpoint::Rewrite:
      return with_share(service_, head, workspace,
                        http::Admission{.body_limit = limits_.rewrite, .heavy = true, .admitted = std::move(caller)});
    case Endpoint::Proxy:
      return with_share(service_, head, workspace,
                        http::Admission{.body_limit = 0, .heavy = false, .streamed = true, .admitted = std::move(caller)});
    default: {
      // Setting an upstream may look up its host name, which can wait on DNS.
      const bool heavy = endpoint == Endpoint::CreateDestination || endpoint == Endpoint::UpdateDestination;
      return http::Admission{
          .body_limit = limits_.other, .heavy = heavy, .admitted = std::move(caller), .runner = std::move(on_store)};
    }
  }
}

// The destination is looked up in the caller's workspace: another workspace's is unknown here.
// On the store's threads where there are some; the request goes on on its connection's executor.
void Router::stream(std::shared_ptr<http::Exchange> exchange) {
  auto target = resolve(service_, exchange->head);
  if (!target || target->endpoint != Endpoint::Proxy || !service_.proxy) {
    return exchange->respond(error_response(404, "not found"));
  }
  auto caller = caller_of(service_, exchange->head, target->endpoint);
  if (!caller) return exchange->respond(std::move(caller.error()));
  const int64_t workspace = *(*caller)->workspace;
  std::string id = std::move(target->id);
  std::string rest(target->rest);
  std::string query(target->query);
  if (!service_.store_pool) {
    auto found = service_.store.get_destination(workspace, id);
    return serve(std::move(exchange), workspace, std::move(found), std::move(rest), std::move(query));
  }
  exchange->waiting_elsewhere = true;
  auto executor = exchange->stream.get_executor();
  const bool taken = service_.store_pool->submit([this, exchange, workspace, id = std::move(id), rest, query,
                                                  executor]() mutable {
    auto found = service_.store.get_destination(workspace, id);
    boost::asio::post(executor, [this, exchange = std::move(exchange), workspace, found = std::move(found),
                                 rest = std::move(rest), query = std::move(query)]() mutable {
      exchange->waiting_elsewhere = false;
      serve(std::move(exchange), workspace, std::move(found), std::move(rest), std::move(query));
    });
  });
  if (!taken) {
    exchange->waiting_elsewhere = false;
    exchange->respond(store_busy());
  }
}

void Router::serve(std::shared_ptr<http::Exchange> exchange, int64_t workspace,
                   Outcome<std::optional<Destination>> found, std::string rest, std::string query) {
  if (!found) return exchange->respond(store_error(found.error()));
  if (!*found) return exchange->respond(error_response(404, "destination not found"));
  Destination& destination = **found;
  service_.proxy->serve(std::move(exchange),
                        proxy::Upstream{std::move(destination.id), std::move(destination.upstream_base_url),
                                        destination.min_in_list_items, std::to_string(workspace)},
                        std::move(rest), std::move(query));
}

Response Router::refuse_head(std::string_view target, unsigned status, std::string_view message) {
  const std::string_view path = target.substr(0, target.find('?'));
  for (const Route& route : kRoutes) {
    if (route.label != EndpointLabel::Proxy || !service_.proxy) continue;
    if (auto match = match_path(route, path)) {
      return proxy::error_answer(status, match->id, "was not sent the request: " + std::string(message));
    }
  }
  return error_response(status, message);
}

void Router::record(std::string_view, std::string_view path, unsigned status, uint64_t bytes_in,
                    uint64_t bytes_out) {
  if (service_.metrics) service_.metrics->request(endpoint_label(path), status, bytes_in, bytes_out);
}

}  // namespace quillet::server
