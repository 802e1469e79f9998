#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "error/error.h"
#include "http/log.h"
#include "system/environment.h"

namespace quillet::server {

using http::LogFormat;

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
  // Both or neither: HTTPS on the listen address.
  std::optional<std::string> tls_cert;
  std::optional<std::string> tls_key;
  LogFormat log_format = LogFormat::kText;

  // Transport limits.
  uint64_t max_body_bytes = uint64_t{1} << 30;  // rewrite bodies
  uint64_t max_small_body_bytes = 64 * 1024;    // every other endpoint
  uint64_t max_held_body_bytes = uint64_t{4} << 30;
  uint64_t max_connections = 4096;
  uint64_t idle_timeout_seconds = 60;
  uint64_t head_timeout_seconds = 30;
  uint64_t max_head_bytes = 64 * 1024;  // request line and fields, read before any key is checked
  uint64_t workers = 0;  // 0: one per hardware thread
  uint64_t shutdown_grace_seconds = 30;

  // The ClickHouse proxy.
  uint64_t upstream_connect_timeout_seconds = 10;
  uint64_t upstream_head_timeout_seconds = 0;  // 0: wait as long as the query runs
  uint64_t max_proxy_sql_bytes = uint64_t{64} << 20;
  uint64_t clickhouse_max_url_bytes = 16384;  // ClickHouse 18.16's longest URL
  uint64_t describe_timeout_seconds = 10;
  uint64_t max_describes_per_destination = 4;
  uint64_t type_cache_bytes = uint64_t{64} << 20;
  uint64_t max_describe_bytes = uint64_t{1} << 20;
  uint64_t upload_gather_bytes = 64 * 1024;  // at most 64 KiB, the proxy's piece
  uint64_t upload_gather_ms = 10;

  // What one workspace (one address with --auth open) may take.
  uint64_t max_workspace_held_body_bytes = uint64_t{1} << 30;
  uint64_t max_workspace_requests = 0;  // 0: a sixteenth of max_connections, at least 1
  uint64_t max_destinations = 100;
  uint64_t max_metrics_destinations = 1000;  // destinations per workspace shown by their own id

  // The store: sqlite:PATH or postgresql://...; empty: quillet.db under data_dir.
  std::string store;
  uint64_t store_pool_size = 8;  // PostgreSQL connections per instance
  uint64_t store_connect_timeout_seconds = 5;
  uint64_t max_store_queue = 1024;  // store calls waiting for a store thread
  uint64_t key_cache_seconds = 5;   // PostgreSQL only; 0: off
  uint64_t key_cache_entries = 10000;
};

// Requests in flight one workspace may have: as given, else a sixteenth of the connections.
uint64_t workspace_requests(const Options& options);

// How each option can be given, and what it means: --help, the manual page, the config
// file's keys and the environment's names all come from this one table.
enum class ValueKind { kNumber, kWord, kList };  // in the config file: an integer, a string, an array of strings
struct OptionEntry {
  std::string_view name;   // without the leading dashes: the config file's key
  std::string_view value;  // what --help shows for the value: N, SECONDS, FILE, ...
  ValueKind kind;
  std::string_view help;   // one paragraph, its default included
  // A number that goes straight into its field: the least value that makes sense there, and
  // what a value below it or not a number is told.
  uint64_t Options::*field = nullptr;
  uint64_t least = 0;
  std::string_view expected = {};
};
std::span<const OptionEntry> option_table();

// QUILLET_SERVER_ and the name in upper case, hyphens as underscores.
std::string environment_name(std::string_view option_name);

// The --help text.
std::string usage();

// One word of a command line: "--name=value" split at its first '=', or the word as it stands.
struct OptionWord {
  std::string name;
  std::optional<std::string> inline_value;
};
OptionWord split_option(const std::string& word);
// The value of the option at args[i]: its inline value, else the next word (moving `i` past
// it); nothing when neither is there.
std::optional<std::string> option_value(const OptionWord& word, const std::vector<std::string>& args, size_t& i);

// Reads the options from the command line (without the program name), over those of the
// environment, over those of the --config file (named on the command line or in the
// environment), over the defaults. `read_file` is how the config file is read.
using FileReader = std::function<Outcome<std::string>(const std::string& path)>;
Outcome<Options> parse_options(const std::vector<std::string>& args, const Environment& env,
                               const FileReader& read_file);
// With the file system.
Outcome<Options> parse_options(const std::vector<std::string>& args, const Environment& env);

// $XDG_DATA_HOME/quillet-server, else ~/.local/share/quillet-server.
Outcome<std::string> default_data_dir(const Environment& env);

// "host:port" or "[v6]:port", with an IP address literal or "localhost" as the host.
Outcome<std::pair<std::string, uint16_t>> parse_listen(std::string_view text, std::string_view label = "--listen");

// An IP address literal on the loopback network, IPv4-mapped IPv6 included.
bool is_loopback(const std::string& host);

}  // namespace quillet::server
