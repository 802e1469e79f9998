#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "error/error.h"
#include "system/environment.h"

namespace quillet::server {

struct Options {
  std::string listen_host = "127.0.0.1";  // an IP address literal, IPv6 without brackets
  uint16_t listen_port = 8080;
  std::string data_dir;
  std::optional<std::string> public_url;  // without trailing slashes
  bool auth_required = false;
  bool help = false;
  // Rewritten SQL per answer; the limit per request is the larger of this and 8x its SQL.
  uint64_t max_answer_bytes = uint64_t{64} << 20;
  bool bootstrap_open = true;     // whether POST /v1/auth/bootstrap mints keys
  uint32_t bootstrap_rate = 10;   // bootstraps per minute per address off the loopback network
  // Peers whose X-Forwarded-For names the client (load balancers in front); empty: none.
  std::vector<std::string> trusted_proxies;
  uint64_t max_field_bytes = 2048;  // labels, names, slugs and URLs in request bodies
  bool metrics = true;              // whether GET /metrics answers
  // CIDR blocks upstreams must lie in; empty: anywhere but link-local and metadata addresses.
  std::vector<std::string> upstream_networks;

  // Transport limits.
  uint64_t max_body_bytes = uint64_t{1} << 30;  // rewrite bodies
  uint64_t max_small_body_bytes = 64 * 1024;    // every other endpoint
  uint64_t max_held_body_bytes = uint64_t{4} << 30;
  uint64_t max_connections = 4096;
  uint64_t idle_timeout_seconds = 60;
  uint64_t head_timeout_seconds = 30;
  uint64_t workers = 0;  // 0: one per hardware thread
  uint64_t shutdown_grace_seconds = 30;

  // The ClickHouse proxy.
  uint64_t upstream_connect_timeout_seconds = 10;
  uint64_t upstream_head_timeout_seconds = 0;  // 0: wait as long as the query runs
  uint64_t max_proxy_sql_bytes = uint64_t{64} << 20;
  uint64_t describe_timeout_seconds = 10;
  uint64_t max_describes_per_destination = 4;
  uint64_t type_cache_bytes = uint64_t{64} << 20;
  uint64_t max_describe_bytes = uint64_t{1} << 20;

  // What one workspace (one address with --auth open) may take.
  uint64_t max_workspace_held_body_bytes = uint64_t{1} << 30;
  uint64_t max_workspace_requests = 0;  // 0: a sixteenth of max_connections, at least 1
  uint64_t max_destinations = 100;
  uint64_t max_metrics_destinations = 1000;  // destinations per workspace shown by their own id

  // The store: sqlite:PATH or postgresql://...; empty: quillet.db under data_dir.
  std::string store;
  uint64_t store_pool_size = 8;  // PostgreSQL connections per instance
  uint64_t store_connect_timeout_seconds = 5;
};

// Requests in flight one workspace may have: as given, else a sixteenth of the connections.
uint64_t workspace_requests(const Options& options);

inline constexpr std::string_view kUsage =
    "Usage: quillet-server [options]\n"
    "       quillet-server keys create --workspace SLUG [--label TEXT] [--data-dir DIR | --store URL]\n"
    "       quillet-server store copy --from URL --to postgresql://...\n"
    "\n"
    "Options:\n"
    "  --listen HOST:PORT        address to listen on (default 127.0.0.1:8080; port 0 picks one)\n"
    "  --data-dir DIR            where the database lives (default $XDG_DATA_HOME/quillet-server,\n"
    "                            else ~/.local/share/quillet-server)\n"
    "  --public-url URL          base URL of this server as clients reach it (default the listen address)\n"
    "  --auth open|required      whether rewrite needs an API key (default open on loopback, else required)\n"
    "  --max-body-bytes N        largest rewrite request body (default 1073741824)\n"
    "  --max-small-body-bytes N  largest body of any other request (default 65536)\n"
    "  --max-held-body-bytes N   request body bytes held across all connections; past it new\n"
    "                            requests get 503 (default 4294967296)\n"
    "  --max-connections N       connections served at once; past it new ones get 503 (default 4096)\n"
    "  --idle-timeout SECONDS    close a connection on which no byte has moved for this long (default 60)\n"
    "  --head-timeout SECONDS    time for a request head to arrive whole, from its first byte (default 30)\n"
    "  --workers N               threads running rewrites (default one per hardware thread)\n"
    "  --shutdown-grace SECONDS  on SIGTERM or SIGINT, time left to requests in progress (default 30)\n"
      "  --max-answer-bytes N      largest rewritten SQL answered, or 8x the request's SQL if more\n"
    "                            (default 67108864)\n"
    "  --bootstrap open|off      whether POST /v1/auth/bootstrap mints keys (default open with\n"
    "                            --auth open, off with --auth required)\n"
    "  --bootstrap-rate N        bootstraps per minute per client address, loopback exempt (default 10)\n"
    "  --trusted-proxies CIDR[,CIDR...]\n"
    "                            peers, such as a load balancer in front, whose X-Forwarded-For\n"
    "                            names the client for per-address limits and is passed upstream\n"
    "                            (default none: trusting a peer lets it choose any client address)\n"
    "  --max-field-bytes N       longest label, name, slug or URL in a request (default 2048)\n"
    "  --upstream-connect-timeout SECONDS\n"
    "                            time to connect to a ClickHouse upstream, TLS included; past it\n"
    "                            the proxy answers 504 (default 10)\n"
    "  --upstream-head-timeout SECONDS\n"
    "                            time for an upstream to start its answer once the request is sent;\n"
    "                            past it 504 (default 0: as long as the query runs)\n"
    "  --max-proxy-sql-bytes N   largest POST the proxy reads whole to rewrite its SQL; a larger one\n"
    "                            is forwarded as it came (default 67108864)\n"
    "  --describe-timeout SECONDS\n"
    "                            time for an upstream to answer the proxy's DESCRIBE TABLE; past it\n"
    "                            the query goes as written (default 10: the query waits for it)\n"
    "  --max-describes-per-destination N\n"
    "                            DESCRIBEs in flight per destination; past it the query goes as\n"
    "                            written (default 4: types are learned once per table, then kept)\n"
    "  --type-cache-bytes N      memory for learned column types, keys included (default 67108864:\n"
    "                            thousands of wide tables)\n"
    "  --max-describe-bytes N    largest DESCRIBE answer read; past it the query goes as written\n"
    "                            (default 1048576: some 20,000 columns)\n"
    "  --metrics on|off          whether GET /metrics shows request and proxy counters, to anyone\n"
    "                            who can connect, without a key (default on)\n"
    "  --upstream-networks CIDR[,CIDR...]\n"
    "                            the networks destinations' upstreams must lie in, such as\n"
    "                            10.0.0.0/8 or 127.0.0.0/8. Without it, with --auth required,\n"
    "                            loopback, private and other special-purpose addresses are refused\n"
    "                            (a key holder must not reach the service's own network); with\n"
    "                            --auth open any address is allowed. Link-local (169.254.0.0/16,\n"
    "                            fe80::/10) and cloud metadata addresses, and the service's own\n"
    "                            address and port, are refused either way\n"
    "  --max-workspace-held-body-bytes N\n"
    "                            request body bytes one workspace (one address with --auth open)\n"
    "                            may hold of --max-held-body-bytes; past it 503 (default 1073741824:\n"
    "                            a quarter of the default budget, room for one largest rewrite body)\n"
    "  --max-workspace-requests N\n"
    "                            proxied requests and rewrites one workspace (one address with\n"
    "                            --auth open) may have in flight; past it 429 (default a sixteenth\n"
    "                            of --max-connections, 256 with its default: most are left to others)\n"
    "  --max-destinations N      ClickHouse destinations per workspace; past it 409 (default 100:\n"
    "                            more than one team uses, few enough to list at once)\n"
    "  --max-metrics-destinations N\n"
    "                            destinations per workspace shown in /metrics by their own id; the\n"
    "                            rest of that workspace's count as \"other\" (default 1000)\n"
    "  --store URL               where workspaces, keys and destinations live: sqlite:PATH or\n"
    "                            postgresql://USER@HOST/DB (libpq's URI; TLS by its sslmode, the\n"
    "                            password from the URL, PGPASSFILE or PGPASSWORD); also\n"
    "                            QUILLET_SERVER_STORE (default sqlite: quillet.db in --data-dir)\n"
    "  --store-pool-size N       PostgreSQL connections this instance opens at most; more store\n"
    "                            calls wait for one (default 8)\n"
    "  --store-connect-timeout SECONDS\n"
    "                            time to connect to PostgreSQL (default 5)\n"
    "  -h, --help                print this help\n";

// One word of a command line: "--name=value" split at its first '=', or the word as it stands.
struct OptionWord {
  std::string name;
  std::optional<std::string> inline_value;
};
OptionWord split_option(const std::string& word);
// The value of the option at args[i]: its inline value, else the next word (moving `i` past
// it); nothing when neither is there.
std::optional<std::string> option_value(const OptionWord& word, const std::vector<std::string>& args, size_t& i);

// Reads the command line (without the program name).
Outcome<Options> parse_options(const std::vector<std::string>& args, const Environment& env);

// $XDG_DATA_HOME/quillet-server, else ~/.local/share/quillet-server.
Outcome<std::string> default_data_dir(const Environment& env);

// "host:port" or "[v6]:port", with an IP address literal or "localhost" as the host.
Outcome<std::pair<std::string, uint16_t>> parse_listen(std::string_view text);

// An IP address literal on the loopback network, IPv4-mapped IPv6 included.
bool is_loopback(const std::string& host);

}  // namespace quillet::server
