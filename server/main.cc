#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "huge_pages.h"
#include "http/listener.h"
#include "http/log.h"
#include "http/tls.h"
#include "http/transport.h"
#include "http/worker_pool.h"
#include "keys_command.h"
#include "metrics.h"
#include "options.h"
#include "proxy/proxy.h"
#include "api/address_policy.h"
#include "router.h"
#include "service_manager.h"
#include "store/copy_command.h"
#include "store/open_store.h"

namespace {

namespace net = boost::asio;
using namespace quillet::server;

// How often a stopping server looks whether its connections have all ended.
constexpr auto kShutdownPoll = std::chrono::milliseconds(50);

int fail_with(const quillet::Error& error) {
  std::string line = "quillet-server: ";
  line += error.text();
  line += '\n';
  std::fputs(line.c_str(), stderr);
  return 1;
}

std::string base_url_of(const net::ip::tcp::endpoint& endpoint, bool secure) {
  std::string url = secure ? "https://" : "http://";
  if (endpoint.address().is_v6()) {
    url += '[';
    url += endpoint.address().to_string();
    url += ']';
  } else {
    url += endpoint.address().to_string();
  }
  url += ':';
  url += std::to_string(endpoint.port());
  return url;
}

// Who may mint keys through the endpoint, how often, and how long a stored field may be.
void apply_access_options(Service& service, const Options& options) {
  service.bootstrap_open = options.bootstrap_open;
  // Past this many addresses the least recently heard from is forgotten: a few megabytes at most.
  constexpr size_t kTrackedAddresses = 16384;
  service.bootstrap_limiter = std::make_unique<RateLimiter>(options.bootstrap_rate, kTrackedAddresses);
  service.max_field_bytes = options.max_field_bytes;
  service.max_destinations = options.max_destinations;
}

int serve(const Options& options) {
  auto store = open_store(options.store, options.data_dir,
                          {.pool_size = options.store_pool_size,
                           .connect_timeout = std::chrono::seconds(options.store_connect_timeout_seconds)});
  if (!store) return fail_with(store.error());

  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  net::io_context io(static_cast<int>(threads));
  // Destroyed before the io_context: the sessions its jobs hold use it.
  http::WorkerPool workers(options.workers);
  // Store calls for requests, one thread per pooled connection, apart from the workers.
  http::WorkerPool store_pool(options.store_pool_size, options.max_store_queue);

  Metrics metrics(options.max_metrics_destinations);
  Service service{**store, "", options.auth_required};
  apply_access_options(service, options);
  service.max_answer_bytes = options.max_answer_bytes;
  service.store_pool = &store_pool;
  // A SQLite store is read on this machine: a look-up there costs less than keeping it fresh.
  std::optional<KeyCache> key_cache;
  const auto store_url = parse_store_url(options.store);
  if (options.key_cache_seconds > 0 && store_url && store_url->kind == StoreUrl::Kind::kPostgres) {
    key_cache.emplace(std::chrono::seconds(options.key_cache_seconds), options.key_cache_entries);
    service.key_cache = &*key_cache;
  }
  if (options.metrics) service.metrics = &metrics;
  WorkspaceShares shares({.max_requests = workspace_requests(options),
                          .max_held_bytes = options.max_workspace_held_body_bytes});
  service.shares = &shares;
  auto upstream_addresses = AddressPolicy::make(
      options.upstream_networks, options.auth_required ? Audience::kShared : Audience::kOneUser);
  if (!upstream_addresses) return fail_with(quillet::Error::message(upstream_addresses.error()));
  service.upstream_addresses = std::move(*upstream_addresses);

  proxy::ProxySettings proxy_settings;
  proxy_settings.connect_timeout = std::chrono::seconds(options.upstream_connect_timeout_seconds);
  proxy_settings.head_timeout = std::chrono::seconds(options.upstream_head_timeout_seconds);
  proxy_settings.max_sql_bytes = options.max_proxy_sql_bytes;
  proxy_settings.max_url_bytes = options.clickhouse_max_url_bytes;
  proxy_settings.describe_timeout = std::chrono::seconds(options.describe_timeout_seconds);
  proxy_settings.max_describes_per_destination = options.max_describes_per_destination;
  proxy_settings.type_cache_bytes = options.type_cache_bytes;
  proxy_settings.max_describe_bytes = options.max_describe_bytes;
  proxy_settings.upload_gather.bytes = std::min<uint64_t>(options.upload_gather_bytes, proxy::kMostGatheredBytes);
  proxy_settings.upload_gather.wait = std::chrono::milliseconds(options.upload_gather_ms);
  proxy::ProxyEvents proxy_events;
  if (service.metrics) {
    proxy_events.proxied = [&metrics](const std::string& workspace, const std::string& id, unsigned status,
                                      std::chrono::steady_clock::duration latency) {
      metrics.proxied(workspace, id, status, std::chrono::duration_cast<std::chrono::nanoseconds>(latency));
    };
    proxy_events.lists_rewritten = [&metrics](const std::string& workspace, const std::string& id, size_t lists) {
      metrics.lists_rewritten(workspace, id, lists);
    };
  }
  // Checked again at connect time: a name may resolve elsewhere than when the destination was saved.
  proxy::Proxy proxy(
      proxy_settings, workers,
      [&service](const boost::asio::ip::address& address) { return service.upstream_addresses.refuse(address); },
      std::move(proxy_events));
  service.proxy = &proxy;
  Router router(service, BodyLimits{options.max_body_bytes, options.max_small_body_bytes});
  http::Settings settings;
  settings.max_held_body_bytes = options.max_held_body_bytes;
  settings.max_connections = options.max_connections;
  settings.idle_timeout = std::chrono::seconds(options.idle_timeout_seconds);
  settings.head_timeout = std::chrono::seconds(options.head_timeout_seconds);
  settings.max_head_bytes = static_cast<uint32_t>(options.max_head_bytes);  // at most 2^32-1: checked with the options
  auto trusted_proxies = http::Networks::parse(options.trusted_proxies);  // checked with the options
  if (!trusted_proxies) return fail_with(quillet::Error::message(trusted_proxies.error()));
  settings.trusted_proxies = std::move(*trusted_proxies);
  if (options.tls_cert) {
    auto keys = http::TlsKeys::load(*options.tls_cert, *options.tls_key);
    if (!keys) return fail_with(keys.error());
    settings.tls = std::move(*keys);
  }
  auto transport = std::make_shared<http::Transport>(router, workers, settings);
  auto listener = std::make_shared<http::Listener>(io, transport);
  const net::ip::tcp::endpoint wanted(net::ip::make_address(options.listen_host), options.listen_port);
  auto bound = listener->open(wanted);
  if (!bound) return fail_with(bound.error());
  service.upstream_addresses.set_own_endpoint(bound->address(), bound->port());
  // Proxy URLs come from configuration, never from a request's Host header.
  service.public_url = options.public_url.value_or(base_url_of(*bound, settings.tls != nullptr));

  std::string banner = "listening on ";
  banner += base_url_of(*bound, settings.tls != nullptr);
  banner += options.auth_required ? " (auth required, store " : " (auth open, store ";
  banner += store_description(options.store, options.data_dir);  // never its password
  banner += ")";
  http::log_event(banner);
  std::fflush(stderr);
  quillet::server::notify_ready();

  // SIGHUP: new connections get the certificate and key as the files now hold them; those
  // already open keep theirs.
  net::signal_set hangups(io, SIGHUP);
  std::function<void()> await_hangup = [&] {
    hangups.async_wait([&](const boost::system::error_code& ec, int) {
      if (ec) return;
      if (!settings.tls) {
        http::log_event("SIGHUP: nothing to reload without TLS");
      } else if (auto reloaded = settings.tls->reload(); !reloaded) {
        http::log_event("SIGHUP: kept the TLS certificate and key in use: " + reloaded.error().text());
      } else {
        http::log_event("SIGHUP: reloaded the TLS certificate and key");
      }
      await_hangup();
    });
  };
  await_hangup();

  // On a signal: accept no more, and wait for the open connections and the KILL QUERY requests
  // of clients that left to end, up to the grace period; whatever is still running then is
  // abandoned.
  net::signal_set signals(io, SIGINT, SIGTERM);
  net::steady_timer grace(io);
  net::steady_timer poll(io);
  size_t abandoned = 0;
  size_t abandoned_kills = 0;
  std::function<void()> wait_for_connections = [&] {
    if (transport->connections.load() == 0 && proxy.pending_kills() == 0) {
      grace.cancel();
      return;
    }
    poll.expires_after(kShutdownPoll);
    poll.async_wait([&](const boost::system::error_code& ec) {
      if (!ec) wait_for_connections();
    });
  };
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    http::log_event("stopping: finishing requests in progress");
    quillet::server::notify_stopping();
    listener->stop();
    hangups.cancel();
    grace.expires_after(std::chrono::seconds(options.shutdown_grace_seconds));
    grace.async_wait([&](const boost::system::error_code& grace_ec) {
      if (grace_ec) return;
      abandoned = transport->requests_in_progress.load();
      abandoned_kills = proxy.pending_kills();
      io.stop();
    });
    wait_for_connections();
  });
  listener->start();

  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& thread : pool) thread.join();
  if (abandoned > 0 || abandoned_kills > 0) {
    // Work still running on the pool cannot be waited for: leave without unwinding. A KILL left
    // unanswered fails no client: its query upstream may run on, which is logged, not an error.
    std::string line = "stopped: grace period over, ";
    if (abandoned > 0) {
      line += std::to_string(abandoned);
      line += abandoned == 1 ? " request abandoned" : " requests abandoned";
    }
    if (abandoned_kills > 0) {
      if (abandoned > 0) line += ", ";
      line += std::to_string(abandoned_kills);
      line += abandoned_kills == 1 ? " KILL QUERY request abandoned" : " KILL QUERY requests abandoned";
    }
    http::log_event(line);
    std::fflush(stderr);
    std::_Exit(abandoned > 0 ? 1 : 0);
  }
  http::log_event("stopped");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  restart_with_huge_page_heaps(argv);
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "keys") {
    return run_keys_command({args.begin() + 1, args.end()}, quillet::process_environment());
  }
  if (!args.empty() && args[0] == "store") return run_store_command({args.begin() + 1, args.end()});
  auto options = parse_options(args, quillet::process_environment());
  if (!options) return fail_with(options.error());
  if (options->help) {
    std::fputs(usage().c_str(), stdout);
    return 0;
  }
  http::set_log_format(options->log_format);
  return serve(*options);
}
