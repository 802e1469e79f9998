/*
 * Turns command-line words, environment variables and an optional TOML file into one checked
 * Options value, and prints the help text from the same table. Each source hands its values as
 * text to apply(), which looks at the option's name, checks the value and stores it in a shared
 * Pending. A later call overwrites an earlier one, so precedence comes from the order in which
 * parse_options() goes through the sources. Values whose default hangs on another option wait in
 * Pending as optionals and are settled at the end. Failures come back as an Outcome or Status, and
 * the first one ends the parse.
 */
#include "options.h"

#include <boost/asio/ip/address.hpp>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <map>
#include <thread>
#include <toml++/toml.h>

#include "http/networks.h"
#include "api/address_policy.h"
#include "store/open_store.h"
#include "system/file_io.h"
#include "url/url.h"

namespace quillet::server {
namespace {

// The whole text must be the number. std::from_chars skips no spaces and takes no plus sign, and
// for an unsigned N no minus sign either. "12" gives 12; "12k" stops before the end and gives
// nothing; "70000" as uint16_t is out of range and gives nothing, not a wrapped value.
template <class N>
std::optional<N> parse_number(std::string_view text) {
  N value{};
  const auto* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

Error bad_value(std::string_view option, std::string_view value, std::string_view why) {
  std::string message = "invalid value '";
  message += value;
  message += "' for ";
  message += option;
  message += ": ";
  message += why;
  return Error::message(std::move(message));
}


using enum ValueKind;

// The order of the rows is the order of --help and the order in which environment variables are
// applied. A row with a field needs no code of its own: the last branch of apply() stores it. A
// kWord or kList row needs a branch in apply() by its name, because the check below the table
// looks at kNumber rows alone and that last branch would use a null field.
constexpr OptionEntry kOptionTable[] = {
    {"config", "FILE", kWord,
     "read options from this TOML file, one key per option named as its flag without the dashes "
     "(max-body-bytes = 65536, auth = \"required\", trusted-proxies = [\"10.0.0.0/8\"]); an unknown key "
     "or a value of the wrong type is an error (default none)"},
    {"listen", "HOST:PORT", kWord, "address to listen on (default 127.0.0.1:8080; port 0 picks one)"},
    {"data-dir", "DIR", kWord,
     "where the database lives (default $XDG_DATA_HOME/quillet-server, else ~/.local/share/quillet-server)"},
    {"public-url", "URL", kWord,
     "base URL of this server as clients reach it (default the listen address, with https:// when TLS is on)"},
    {"auth", "open|required", kWord, "whether rewrite needs an API key (default open on loopback, else required)"},
    {"tls-cert", "FILE", kWord,
     "serve HTTPS (TLS 1.2 and later, HTTP/1.1) with this PEM certificate, followed by its chain; needs "
     "--tls-key. SIGHUP loads the certificate and key again for new connections; if they do not load, the "
     "pair in use stays and the reason is logged (default none: plain HTTP)"},
    {"tls-key", "FILE", kWord, "the PEM private key of --tls-cert, unencrypted (default none)"},
    {"log-format", "text|json", kWord,
     "the access and event log on standard error: text lines, or one JSON object per line (default text)"},
    {"max-body-bytes", "N", kNumber, "largest rewrite request body (default 1073741824)",
     &Options::max_body_bytes, 0, "expected a number of bytes"},
    {"max-small-body-bytes", "N", kNumber, "largest body of any other request (default 65536)",
     &Options::max_small_body_bytes, 0, "expected a number of bytes"},
    {"max-held-body-bytes", "N", kNumber,
     "request body bytes held across all connections; past it new requests get 503 (default 4294967296)",
     &Options::max_held_body_bytes, 0, "expected a number of bytes"},
    {"max-connections", "N", kNumber,
     "connections served at once; past it new ones get 503, or are closed with TLS on (default 4096)",
     &Options::max_connections, 1, "expected a positive number"},
    {"idle-timeout", "SECONDS", kNumber,
     "close a connection on which no byte has moved for this long (default 60)",
     &Options::idle_timeout_seconds, 1, "expected a positive number of seconds"},
    {"head-timeout", "SECONDS", kNumber,
     "time for a request head to arrive whole, from its first byte, and for a TLS handshake (default 30)",
     &Options::head_timeout_seconds, 1, "expected a positive number of seconds"},
    {"max-head-bytes", "N", kNumber,
     "longest request head, its request line and header fields together; past it 414 (the request line "
     "takes most of it) or 431 (default 65536: heads are read before any key is checked, so this is what "
     "anyone who can connect may make the server hold per connection)",
     &Options::max_head_bytes, 1, "expected a positive number of bytes"},
    {"workers", "N", kNumber, "threads running rewrites (default one per hardware thread)",
     &Options::workers, 1, "expected a positive number"},
    {"shutdown-grace", "SECONDS", kNumber,
     "on SIGTERM or SIGINT, time left to requests in progress (default 30)",
     &Options::shutdown_grace_seconds, 0, "expected a number of seconds"},
    {"max-answer-bytes", "N", kNumber,
     "largest rewritten SQL answered, or 8x the request's SQL if more (default 67108864)",
     &Options::max_answer_bytes, 0, "expected a number of bytes"},
    {"bootstrap", "open|off", kWord,
     "whether POST /v1/auth/bootstrap mints keys (default open with --auth open, off with --auth required)"},
    {"bootstrap-rate", "N", kNumber, "bootstraps per minute per client address, loopback exempt (default 10)"},
    {"trusted-proxies", "CIDR[,CIDR...]", kList,
     "peers, such as a load balancer in front, whose X-Forwarded-For names the client for per-address "
     "limits and is passed upstream (default none: trusting a peer lets it choose any client address)"},
    {"max-field-bytes", "N", kNumber, "longest label, name, slug or URL in a request (default 2048)",
     &Options::max_field_bytes, 1, "expected a positive number of bytes"},
    {"upstream-connect-timeout", "SECONDS", kNumber,
     "time to connect to a ClickHouse upstream, TLS included; past it the proxy answers 504 (default 10)",
     &Options::upstream_connect_timeout_seconds, 1, "expected a positive number of seconds"},
    {"upstream-head-timeout", "SECONDS", kNumber,
     "time for an upstream to start its answer once the request is sent; past it 504 (default 0: as long "
     "as the query runs)",
     &Options::upstream_head_timeout_seconds, 0, "expected a number of seconds"},
    {"max-proxy-sql-bytes", "N", kNumber,
     "largest POST the proxy reads whole to rewrite its SQL; a larger one is forwarded as it came "
     "(default 67108864)",
     &Options::max_proxy_sql_bytes, 0, "expected a number of bytes"},
    {"clickhouse-max-url-bytes", "N", kNumber,
     "longest URL (path and query) the proxy sends a ClickHouse upstream: past it a POST's SQL moves from "
     "the query parameter into the body, and the proxy's own query_id is left out (default 16384: ClickHouse "
     "18.16 answers a longer one with an empty 400)",
     &Options::clickhouse_max_url_bytes, 1, "expected a positive number of bytes"},
    {"describe-timeout", "SECONDS", kNumber,
     "time for an upstream to answer the proxy's DESCRIBE TABLE; past it the query goes as written "
     "(default 10: the query waits for it)",
     &Options::describe_timeout_seconds, 1, "expected a positive number of seconds"},
    {"max-describes-per-destination", "N", kNumber,
     "DESCRIBEs in flight per destination; past it the query goes as written (default 4: types are "
     "learned once per table, then kept)",
     &Options::max_describes_per_destination, 0, "expected a number"},
    {"type-cache-bytes", "N", kNumber,
     "memory for learned column types, keys included (default 67108864: thousands of wide tables)",
     &Options::type_cache_bytes, 0, "expected a number of bytes"},
    {"max-describe-bytes", "N", kNumber,
     "largest DESCRIBE answer read; past it the query goes as written (default 1048576: some 20,000 "
     "columns)",
     &Options::max_describe_bytes, 1, "expected a positive number of bytes"},
    {"upload-gather-bytes", "N", kNumber,
     "a proxied upload arriving in small pieces (a row per chunk) is gathered up to this many bytes, "
     "at most 65536, into one write upstream (default 65536; 0 or 1: each piece as it comes)",
     &Options::upload_gather_bytes, 0, "expected a number of bytes"},
    {"upload-gather-ms", "MILLISECONDS", kNumber,
     "longest a gathered piece of a proxied upload waits before it goes upstream (default 10; 0: each "
     "piece as it comes)",
     &Options::upload_gather_ms, 0, "expected a number of milliseconds"},
    {"metrics", "on|off", kWord,
     "whether GET /metrics shows request and proxy counters, to anyone who can connect, without a key "
     "(default on)"},
    {"upstream-networks", "CIDR[,CIDR...]", kList,
     "the networks destinations' upstreams must lie in, such as 10.0.0.0/8 or 127.0.0.0/8. Without it, "
     "with --auth required, loopback, private and other special-purpose addresses are refused (a key "
     "holder must not reach the service's own network); with --auth open any address is allowed. "
     "Link-local (169.254.0.0/16, fe80::/10) and cloud metadata addresses, and the service's own address "
     "and port, are refused either way"},
    {"max-workspace-held-body-bytes", "N", kNumber,
     "request body bytes one workspace (one address with --auth open) may hold of --max-held-body-bytes; "
     "past it 503 (default 1073741824: a quarter of the default budget, room for one largest rewrite body)",
     &Options::max_workspace_held_body_bytes, 0, "expected a number of bytes"},
    {"max-workspace-requests", "N", kNumber,
     "proxied requests and rewrites one workspace (one address with --auth open) may have in flight; past "
     "it 429 (default a sixteenth of --max-connections, 256 with its default: most are left to others)",
     &Options::max_workspace_requests, 1, "expected a positive number"},
    {"max-destinations", "N", kNumber,
     "ClickHouse destinations per workspace; past it 409 (default 100: more than one team uses, few "
     "enough to list at once)",
     &Options::max_destinations, 0, "expected a number"},
    {"max-metrics-destinations", "N", kNumber,
     "destinations per workspace shown in /metrics by their own id; the rest of that workspace's count as "
     "\"other\" (default 1000)",
     &Options::max_metrics_destinations, 0, "expected a number"},
    {"store", "URL", kWord,
     "where workspaces, keys and destinations live: sqlite:PATH or postgresql://USER@HOST/DB (libpq's URI; "
     "TLS by its sslmode, the password from the URL, PGPASSFILE or PGPASSWORD; never shown) (default "
     "sqlite: quillet.db in --data-dir)"},
    {"store-pool-size", "N", kNumber,
     "PostgreSQL connections this instance opens at most; more store calls wait for one (default 8)",
     &Options::store_pool_size, 1, "expected a positive number"},
    {"store-connect-timeout", "SECONDS", kNumber, "time to connect to PostgreSQL (default 5)",
     &Options::store_connect_timeout_seconds, 1, "expected a positive number of seconds"},
    {"max-store-queue", "N", kNumber,
     "store calls waiting for one of the --store-pool-size threads that make them; past it 503 with "
     "Retry-After (default 1024)",
     &Options::max_store_queue, 1, "expected a positive number"},
    {"key-cache-seconds", "SECONDS", kNumber,
     "with PostgreSQL, how long a checked API key is remembered without asking the store again; a key or "
     "workspace removed from the store directly still works that long; 0: ask every time (default 5)",
     &Options::key_cache_seconds, 0, "expected a number of seconds"},
    {"key-cache-entries", "N", kNumber,
     "API keys remembered at once by --key-cache-seconds; past it the least recently used is forgotten "
     "(default 10000)",
     &Options::key_cache_entries, 1, "expected a positive number"},
};
// A number without a field of its own must have a branch of its own in apply().
static_assert(std::ranges::all_of(kOptionTable, [](const OptionEntry& option) {
  // bootstrap-rate is exempt because its member is a uint32_t, which a pointer of type uint64_t
  // Options::* cannot name.
  return option.kind != ValueKind::kNumber || option.field != nullptr || option.name == "bootstrap-rate";
}));

// The match is exact and case-sensitive. The result points into the static table, so it stays
// valid for the life of the program and two results can be compared by address, as parse_options()
// does to recognise config.
const OptionEntry* find_option(std::string_view name) {
  for (const auto& option : kOptionTable) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

// "a,b,c" as its elements, empty ones included (for the caller to refuse).
std::vector<std::string> comma_list(const std::string& value) {
  // "a,,b" gives "a", "" and "b", and an empty string gives one empty element, so the result has
  // at least one element.
  std::vector<std::string> elements;
  for (size_t start = 0;;) {
    const size_t comma = value.find(',', start);
    // With no comma left, comma is npos and the count is huge; substr cuts it to what remains,
    // which makes this the last element.
    elements.push_back(value.substr(start, comma - start));
    if (comma == std::string::npos) return elements;
    start = comma + 1;
  }
}

}  // namespace

// Worked out at each call and not written back, so the field keeps its 0. With 4096 connections
// the answer is 256; with 10 the division gives 0, which is raised to 1 so that a workspace can
// still make a request.
uint64_t workspace_requests(const Options& options) {
  // Zero can only mean that the option was not given, since its table row refuses values below 1.
  if (options.max_workspace_requests > 0) return options.max_workspace_requests;
  return std::max<uint64_t>(1, options.max_connections / 16);
}

// Parses the text and looks nothing up, so a host name, even "localhost", counts as not loopback.
// parse_listen() has already turned that name into an address by the time parse_options() asks.
bool is_loopback(const std::string& host) {
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(host, ec);
  if (ec) return false;
  // A dual-stack socket shows an IPv4 peer as ::ffff:a.b.c.d.
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).is_loopback();
  }
  return address.is_loopback();
}

// Splits host from port first, then checks the host, then the port. Each error quotes the whole
// text, and `label` lets the same function report for a flag, a variable or a key in the file.
Outcome<std::pair<std::string, uint16_t>> parse_listen(std::string_view text, std::string_view label) {
  std::string host;
  std::string_view port_text;
  if (text.starts_with('[')) {
    // In "[::1]:8080" the closing bracket is at 4, so the host is the 3 characters from 1, "::1",
    // and the port starts at 6. A bracketed host without a port has no "]:" and is refused.
    const size_t close = text.find("]:");
    if (close == std::string_view::npos) return std::unexpected(bad_value(label, text, "expected HOST:PORT"));
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
  } else {
    // The last colon divides the two. An empty host, as in ":8080", gets past this and is refused
    // by the address check below.
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected(bad_value(label, text, "expected HOST:PORT"));
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  // Replaced without a lookup, so listen_host is an address literal from here on, which
  // is_loopback() relies on when the default for auth is chosen.
  if (host == "localhost") host = "127.0.0.1";
  boost::system::error_code ec;
  // Called for its error code alone; the host is kept as it was written, not in a normalised form.
  boost::asio::ip::make_address(host, ec);
  if (ec) return std::unexpected(bad_value(label, text, "the host must be an IP address"));
  // The 16-bit type is the range check: 65535 passes and 65536 does not. Port 0 is accepted, and
  // an empty port is refused.
  auto port = parse_number<uint16_t>(port_text);
  if (!port) return std::unexpected(bad_value(label, text, "invalid port"));
  return std::pair{host, *port};
}

// Splits at the first '=', so a value may hold more of them: "--store=a?b=c" gives the value
// "a?b=c". "--name=" gives an empty value, which differs from no value: option_value() will then
// not take the next word. A word without the two dashes is left whole, whatever it holds.
OptionWord split_option(const std::string& word) {
  OptionWord split{word, std::nullopt};
  if (const size_t eq = word.find('='); word.starts_with("--") && eq != std::string::npos) {
    split.inline_value = word.substr(eq + 1);
    split.name.resize(eq);
  }
  return split;
}

// The next word is taken whatever it looks like, so in "--auth --metrics" the second word becomes
// the value of the first and is then refused by apply().
std::optional<std::string> option_value(const OptionWord& word, const std::vector<std::string>& args, size_t& i) {
  if (word.inline_value) return word.inline_value;
  // Moves the caller's index onto the value; the caller's own loop step then goes past it. An
  // inline value leaves the index alone.
  if (i + 1 < args.size()) return args[++i];
  return std::nullopt;
}

namespace {

// Where a value came from, in rising precedence.
enum class Source { kFile, kEnvironment, kFlag };

// What the sources have said so far. The optionals stand beside the plain members of Options
// because a bool or string there cannot tell "not given" from "given as the default", and the
// final step needs to know which it was.
struct Pending {
  Options options;
  std::optional<bool> auth_required;
  std::optional<std::string> data_dir;
  std::optional<bool> bootstrap_open;
  std::optional<std::string> config;
  // Which source last set each list: a higher one replaces the list, the same one adds to it.
  std::map<std::string_view, Source> list_source;
};

// One value of one option; `label` says where it came from (--name, a variable, a key).
Status apply(Pending& pending, const OptionEntry& entry, std::string value, Source source, std::string_view label) {
  // Each branch checks before it stores, so a refused value changes nothing. For single values the
  // last call wins and `source` is not looked at, so callers must go from the lowest source to the
  // highest. Lists are the exception and do use it.
  Options& options = pending.options;
  const std::string_view name = entry.name;
  if (name == "config") {
    if (value.empty()) return std::unexpected(bad_value(label, value, "must not be empty"));
    pending.config = std::move(value);
  } else if (name == "listen") {
    // parse_listen() already puts the label and value in its error, so it is passed on as it is.
    auto listen = parse_listen(value, label);
    if (!listen) return std::unexpected(listen.error());
    options.listen_host = listen->first;
    options.listen_port = listen->second;
  } else if (name == "data-dir") {
    if (value.empty()) return std::unexpected(bad_value(label, value, "must not be empty"));
    // Held back so that default_data_dir(), which can fail, is asked only when no source names a
    // directory.
    pending.data_dir = value;
  } else if (name == "public-url") {
    auto parsed = url::parse(value);
    if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https"))
      return std::unexpected(bad_value(label, value, "must be an http or https URL"));
    while (value.ends_with('/')) value.pop_back();
    options.public_url = value;
  } else if (name == "auth") {
    // Not written to Options yet: the default depends on listen_host, which a higher source may
    // still change.
    if (value == "open") pending.auth_required = false;
    else if (value == "required") pending.auth_required = true;
    else return std::unexpected(bad_value(label, value, "expected open or required"));
  } else if (name == "tls-cert" || name == "tls-key") {
    // Neither file is opened here, and a missing partner is no error yet, since the certificate
    // may come from the file and the key from the environment. parse_options() checks the pair
    // once all sources are in.
    if (value.empty()) return std::unexpected(bad_value(label, value, "must not be empty"));
    (name == "tls-cert" ? options.tls_cert : options.tls_key) = std::move(value);
  } else if (name == "log-format") {
    if (value == "text") options.log_format = LogFormat::kText;
    else if (value == "json") options.log_format = LogFormat::kJson;
    else return std::unexpected(bad_value(label, value, "expected text or json"));
  } else if (name == "bootstrap") {
    // Waits like auth, because its default is the opposite of the final auth_required.
    if (value == "open") pending.bootstrap_open = true;
    else if (value == "off") pending.bootstrap_open = false;
    else return std::unexpected(bad_value(label, value, "expected open or off"));
  } else if (name == "metrics") {
    if (value == "on") options.metrics = true;
    else if (value == "off") options.metrics = false;
    else return std::unexpected(bad_value(label, value, "expected on or off"));
  } else if (name == "upstream-networks" || name == "trusted-proxies") {
    const auto networks = comma_list(value);
    if (name == "upstream-networks") {
      // Parsed only to find errors; the result is dropped and the strings are what Options keeps.
      if (auto policy = AddressPolicy::make(networks); !policy)
        return std::unexpected(bad_value(label, value, policy.error()));
    } else if (auto parsed = http::Networks::parse(networks); !parsed) {
      return std::unexpected(bad_value(label, value, parsed.error()));
    }
    auto& list = name == "upstream-networks" ? options.upstream_networks : options.trusted_proxies;
    // Say the file gives A and B, the environment C, and two flags D and E. C replaces A and B, D
    // replaces C, and E, from the same source as D, is added, leaving D and E. The map's key is a
    // view of the name in the static table, so it does not dangle.
    auto [last, fresh] = pending.list_source.try_emplace(name, source);
    if (!fresh && last->second != source) {
      list.clear();
      // Without this the second flag would also look like a change of source and clear what the
      // first had put in.
      last->second = source;
    }
    list.insert(list.end(), networks.begin(), networks.end());
  } else if (name == "store") {
    // The error is returned without bad_value(), which would quote the URL and with it any
    // password it holds.
    if (auto url = parse_store_url(value); !url) return std::unexpected(url.error());
    options.store = std::move(value);
  } else if (name == "bootstrap-rate") {
    // The 32-bit parse refuses anything above 4294967295. Zero is refused here because this row
    // has no `least` for the general branch to check.
    auto rate = parse_number<uint32_t>(value);
    if (!rate || *rate == 0) return std::unexpected(bad_value(label, value, "expected a positive number"));
    options.bootstrap_rate = *rate;
  } else {
    // Text that is no number and a number below the row's minimum get the same message. With
    // `least` at 1, "0" is refused for max-connections, while max-body-bytes, with 0, accepts it.
    auto parsed = parse_number<uint64_t>(value);
    if (!parsed || *parsed < entry.least) return std::unexpected(bad_value(label, value, entry.expected));
    // The field is not null here for a number: the static_assert under the table covers each
    // kNumber row except bootstrap-rate, which was handled above.
    options.*entry.field = *parsed;
  }
  return {};
}

// "FILE:LINE: " and the message.
Error in_file(const std::string& path, const toml::source_region& where, std::string_view message) {
  std::string text = path;
  text += ':';
  text += std::to_string(where.begin.line);
  text += ": ";
  text += message;
  return Error::message(std::move(text));
}

// The file's value of one option as the command line would give it.
std::optional<std::string> file_value(const toml::node& node, ValueKind kind) {
  // Nothing means the wrong TOML type. Going back to text lets apply() hold the one set of range
  // and format checks for all three sources.
  switch (kind) {
    case ValueKind::kNumber:
      // No conversion is made: 60.0 and "60" are refused where an integer is due. A negative
      // integer passes here as "-5" and is then refused by the unsigned parse in apply().
      if (const auto* number = node.as_integer()) return std::to_string(number->get());
      return std::nullopt;
    case ValueKind::kWord:
      if (const auto* word = node.as_string()) return word->get();
      return std::nullopt;
    case ValueKind::kList: {
      const auto* array = node.as_array();
      if (!array) return std::nullopt;
      // comma_list() will split this again, so an element that itself holds a comma counts as two.
      std::string joined;
      for (const auto& element : *array) {
        // One element that is not a string refuses the whole array.
        const auto* word = element.as_string();
        if (!word) return std::nullopt;
        if (!joined.empty()) joined += ',';
        joined += word->get();
      }
      return joined;
    }
  }
  return std::nullopt;
}

// Indexed by the number of a ValueKind, so the order must follow the enum, and a new kind needs a
// text here as well as a case in file_value().
constexpr std::string_view kExpected[] = {"expected an integer", "expected a string", "expected an array of strings"};

Status apply_file(Pending& pending, const std::string& path, const std::string& text) {
  // toml++ throws on bad syntax, a repeated key included. The exception is caught here so that
  // callers see an ordinary error with the file and line in it.
  toml::table table;
  try {
    table = toml::parse(text, path);
  } catch (const toml::parse_error& e) {
    return std::unexpected(in_file(path, e.source(), e.description()));
  }
  for (const auto& [key, node] : table) {
    // A TOML section is a key too, so "[server]" fails as an unknown key.
    const OptionEntry* entry = find_option(key.str());
    std::string quoted = "key '";
    quoted += key.str();
    quoted += '\'';
    // The file cannot name another file.
    if (!entry || entry->name == "config") return std::unexpected(in_file(path, key.source(), "unknown " + quoted));
    auto value = file_value(node, entry->kind);
    if (!value) {
      return std::unexpected(
          in_file(path, key.source(), quoted + ": " + std::string(kExpected[static_cast<int>(entry->kind)])));
    }
    if (auto applied = apply(pending, *entry, std::move(*value), Source::kFile, quoted); !applied)
      return std::unexpected(in_file(path, key.source(), applied.error().text()));
  }
  return {};
}

// Width of --help's lines, and where each option's text starts.
constexpr size_t kUsageWidth = 100;
// Counts the two spaces before the label, so texts that start beside their label and texts that
// start under it line up.
constexpr size_t kUsageIndent = 28;

// `text` in lines no wider than kUsageWidth, each but the first indented to kUsageIndent.
void append_wrapped(std::string& out, std::string_view text) {
  // Assumes the caller has already filled the current line up to kUsageIndent; nothing is written
  // before the first word.
  size_t column = kUsageIndent;
  bool first = true;
  while (!text.empty()) {
    const size_t space = text.find(' ');
    const std::string_view word = text.substr(0, space);
    text = space == std::string_view::npos ? std::string_view{} : text.substr(space + 1);
    // The 1 is the space before the word. At column 95 a word of 4 ends exactly at 100 and stays;
    // one of 5 would reach 101 and moves down. A word too long for any line is written anyway,
    // since `first` stops it from wrapping again.
    if (!first && column + 1 + word.size() > kUsageWidth) {
      out += '\n';
      out.append(kUsageIndent, ' ');
      column = kUsageIndent;
      // Keeps the space between words from being written after the indent.
      first = true;
    }
    if (!first) {
      out += ' ';
      ++column;
    }
    out += word;
    column += word.size();
    first = false;
  }
  out += '\n';
}

void append_option(std::string& out, std::string_view label, std::string_view help) {
  out += "  ";
  out += label;
  // A label of up to 25 characters leaves room for at least one space. "--listen HOST:PORT" has
  // 18, so 8 spaces follow; "--max-describes-per-destination N" has 33, so its text starts on the
  // next line.
  if (label.size() + 2 < kUsageIndent) {
    out.append(kUsageIndent - 2 - label.size(), ' ');
  } else {
    out += '\n';
    out.append(kUsageIndent, ' ');
  }
  append_wrapped(out, help);
}

}  // namespace

std::span<const OptionEntry> option_table() { return kOptionTable; }

std::string environment_name(std::string_view option_name) {
  std::string name = "QUILLET_SERVER_";
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF, and char may be signed.
  for (char c : option_name) name += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

// The option list is built from the table, so a new row shows up here by itself. The lines on
// keys, store and precedence are fixed text and must be kept in step by hand.
std::string usage() {
  std::string out =
      "Usage: quillet-server [options]\n"
      "       quillet-server keys create --workspace SLUG [--label TEXT] [--data-dir DIR | --store URL]\n"
      "       quillet-server store copy --from URL --to postgresql://...\n"
      "\n"
      "Options:\n";
  for (const auto& option : kOptionTable) {
    std::string label = "--";
    label += option.name;
    label += ' ';
    label += option.value;
    append_option(out, label, option.help);
  }
  // Help takes no value and has no table row, so it is added here and recognised separately in
  // parse_options(). It therefore has no environment variable and no key in the file.
  append_option(out, "-h, --help", "print this help");
  out +=
      "\n"
      "Each option can also be set in the environment, as QUILLET_SERVER_ and its name in upper case\n"
      "with hyphens as underscores (QUILLET_SERVER_MAX_BODY_BYTES=65536), or in the --config file.\n"
      "Flags override the environment, which overrides the file, which overrides the defaults.\n";
  return out;
}

Outcome<Options> parse_options(const std::vector<std::string>& args, const Environment& env,
                               const FileReader& read_file) {
  // The command line is read first but applied last: --config may stand anywhere in it, and the
  // file it names must be applied before the other flags can override it.
  Pending pending;
  // A flag whose value has been found but not checked. The label is the name with its dashes and
  // without an inline value, for use in errors.
  struct Flag {
    const OptionEntry* entry;
    std::string value;
    std::string label;
  };
  std::vector<Flag> flags;
  for (size_t i = 0; i < args.size(); ++i) {
    const OptionWord word = split_option(args[i]);
    const std::string& name = word.name;
    if (name == "-h" || name == "--help") {
      // Parsing goes on after this, so an unknown option or a bad value elsewhere is still an
      // error even with --help.
      pending.options.help = true;
      continue;
    }
    // A bare word or a single dash is not an option, and "--" alone leaves an empty name that
    // matches no row.
    const OptionEntry* entry = name.starts_with("--") ? find_option(std::string_view(name).substr(2)) : nullptr;
    if (!entry) {
      std::string message = "unknown option '";
      message += args[i];
      message += "'; see --help";
      return fail(std::move(message));
    }
    // May move `i` onto the next word, so the message above, which quotes args[i], has to come
    // before it.
    auto given = option_value(word, args, i);
    if (!given) {
      std::string message = "missing value for ";
      message += name;
      return fail(std::move(message));
    }
    flags.push_back({entry, std::move(*given), name});
  }

  // The file is found before anything is read: a flag names it, else the environment.
  const OptionEntry* config = find_option("config");
  for (const auto& flag : flags) {
    // If --config is repeated the last one wins, but an empty one among them is still refused. The
    // value is copied, not moved, because the flag stays in the list.
    if (flag.entry == config) {
      if (auto applied = apply(pending, *config, flag.value, Source::kFlag, flag.label); !applied)
        return std::unexpected(applied.error());
    }
  }
  // A flag hides the variable completely: it is then not even looked at.
  if (!pending.config) {
    const std::string variable = environment_name("config");
    if (auto path = usable_variable(env, variable)) {
      if (auto applied = apply(pending, *config, *path, Source::kEnvironment, variable); !applied)
        return std::unexpected(applied.error());
    }
  }
  if (pending.config) {
    // There is no default path for the file, so a path here was asked for, and failing to read it
    // ends the parse rather than being passed over.
    auto text = read_file(*pending.config);
    if (!text) return std::unexpected(text.error());
    if (auto applied = apply_file(pending, *pending.config, *text); !applied) return std::unexpected(applied.error());
  }
  for (const auto& option : kOptionTable) {
    // Already settled above; applying it again would let the environment replace the path given by
    // a flag.
    if (&option == config) continue;
    const std::string variable = environment_name(option.name);
    auto value = usable_variable(env, variable);
    if (!value) continue;
    if (auto applied = apply(pending, option, std::move(*value), Source::kEnvironment, variable); !applied)
      return std::unexpected(applied.error());
  }
  // Goes in command-line order, so of two flags for the same single value the later wins, while
  // lists add up.
  for (auto& flag : flags) {
    if (flag.entry == config) continue;
    if (auto applied = apply(pending, *flag.entry, std::move(flag.value), Source::kFlag, flag.label); !applied)
      return std::unexpected(applied.error());
  }

  // All sources are in, so what depends on several options can now be settled. The order matters:
  // auth_required needs the final listen_host, and bootstrap_open needs the final auth_required.
  // On a non-loopback address with neither given, auth is required and bootstrap is off.
  Options options = std::move(pending.options);
  if (options.tls_cert.has_value() != options.tls_key.has_value())
    return fail("--tls-cert and --tls-key go together: give both, or neither for plain HTTP");

  // The transport counts a head's bytes in 32 bits.
  if (options.max_head_bytes > UINT32_MAX) return fail("--max-head-bytes must be at most 4294967295");

  // Zero is the default for "not given", as the table refuses it from a user.
  // std::thread::hardware_concurrency() may return 0 when the count is not known, so at least one
  // worker is ensured.
  if (options.workers == 0) options.workers = std::max(1u, std::thread::hardware_concurrency());

  // Open access is only the default where nobody else can connect.
  options.auth_required = pending.auth_required.value_or(!is_loopback(options.listen_host));
  // Where a key is required, handing one to anyone who asks would make the requirement void.
  options.bootstrap_open = pending.bootstrap_open.value_or(!options.auth_required);

  if (pending.data_dir) {
    options.data_dir = *pending.data_dir;
  } else if (auto found = default_data_dir(env)) {
    options.data_dir = std::move(*found);
  } else if (!options.help) {
    // With --help a missing directory is let pass and data_dir stays empty, so the help can be
    // shown in an environment without HOME.
    return std::unexpected(found.error());
  }
  return options;
}

Outcome<Options> parse_options(const std::vector<std::string>& args, const Environment& env) {
  // Inside this lambda read_file is the free function, not a parameter as in the other overload.
  // Its error is used as an errno value, which strerror turns into words so that the message can
  // name both path and cause.
  return parse_options(args, env, [](const std::string& path) -> Outcome<std::string> {
    auto text = read_file(path);
    if (text) return std::move(*text);
    std::string message = "cannot read the config file ";
    message += path;
    message += ": ";
    message += std::strerror(text.error());
    return fail(std::move(message));
  });
}

// Only builds the path; it neither creates the directory nor checks that it exists.
Outcome<std::string> default_data_dir(const Environment& env) {
  if (auto xdg = usable_variable(env, "XDG_DATA_HOME")) return *xdg + "/quillet-server";
  if (auto home = usable_variable(env, "HOME")) return *home + "/.local/share/quillet-server";
  return fail("no data directory: pass --data-dir, or set XDG_DATA_HOME or HOME");
}

}  // namespace quillet::server
