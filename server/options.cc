#include "options.h"

#include <boost/asio/ip/address.hpp>
#include <algorithm>
#include <charconv>
#include <thread>

#include "http/networks.h"
#include "proxy/address_policy.h"
#include "store/open_store.h"
#include "url/url.h"

namespace quillet::server {
namespace {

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

// Limits: whole numbers, each with the least value that makes sense.
struct NumberOption {
  std::string_view name;
  uint64_t Options::*field;
  uint64_t least;
  std::string_view expected;
};

constexpr NumberOption kNumberOptions[] = {
    {"--max-body-bytes", &Options::max_body_bytes, 0, "expected a number of bytes"},
    {"--max-small-body-bytes", &Options::max_small_body_bytes, 0, "expected a number of bytes"},
    {"--max-held-body-bytes", &Options::max_held_body_bytes, 0, "expected a number of bytes"},
    {"--max-connections", &Options::max_connections, 1, "expected a positive number"},
    {"--idle-timeout", &Options::idle_timeout_seconds, 1, "expected a positive number of seconds"},
    {"--head-timeout", &Options::head_timeout_seconds, 1, "expected a positive number of seconds"},
    {"--workers", &Options::workers, 1, "expected a positive number"},
    {"--shutdown-grace", &Options::shutdown_grace_seconds, 0, "expected a number of seconds"},
    {"--max-answer-bytes", &Options::max_answer_bytes, 0, "expected a number of bytes"},
    {"--max-field-bytes", &Options::max_field_bytes, 1, "expected a positive number of bytes"},
    {"--upstream-connect-timeout", &Options::upstream_connect_timeout_seconds, 1,
     "expected a positive number of seconds"},
    {"--upstream-head-timeout", &Options::upstream_head_timeout_seconds, 0, "expected a number of seconds"},
    {"--max-proxy-sql-bytes", &Options::max_proxy_sql_bytes, 0, "expected a number of bytes"},
    {"--describe-timeout", &Options::describe_timeout_seconds, 1, "expected a positive number of seconds"},
    {"--max-describes-per-destination", &Options::max_describes_per_destination, 0, "expected a number"},
    {"--type-cache-bytes", &Options::type_cache_bytes, 0, "expected a number of bytes"},
    {"--max-describe-bytes", &Options::max_describe_bytes, 1, "expected a positive number of bytes"},
    {"--max-workspace-held-body-bytes", &Options::max_workspace_held_body_bytes, 0, "expected a number of bytes"},
    {"--max-workspace-requests", &Options::max_workspace_requests, 1, "expected a positive number"},
    {"--max-destinations", &Options::max_destinations, 0, "expected a number"},
    {"--max-metrics-destinations", &Options::max_metrics_destinations, 0, "expected a number"},
    {"--store-pool-size", &Options::store_pool_size, 1, "expected a positive number"},
    {"--store-connect-timeout", &Options::store_connect_timeout_seconds, 1, "expected a positive number of seconds"},
};

// "a,b,c" as its elements, empty ones included (for the caller to refuse).
std::vector<std::string> comma_list(const std::string& value) {
  std::vector<std::string> elements;
  for (size_t start = 0;;) {
    const size_t comma = value.find(',', start);
    elements.push_back(value.substr(start, comma - start));
    if (comma == std::string::npos) return elements;
    start = comma + 1;
  }
}

const NumberOption* number_option(std::string_view name) {
  for (const auto& option : kNumberOptions) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

}  // namespace

uint64_t workspace_requests(const Options& options) {
  if (options.max_workspace_requests > 0) return options.max_workspace_requests;
  return std::max<uint64_t>(1, options.max_connections / 16);
}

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

Outcome<std::pair<std::string, uint16_t>> parse_listen(std::string_view text) {
  std::string host;
  std::string_view port_text;
  if (text.starts_with('[')) {
    const size_t close = text.find("]:");
    if (close == std::string_view::npos) return std::unexpected(bad_value("--listen", text, "expected HOST:PORT"));
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
  } else {
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected(bad_value("--listen", text, "expected HOST:PORT"));
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  if (host == "localhost") host = "127.0.0.1";
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  if (ec) return std::unexpected(bad_value("--listen", text, "the host must be an IP address"));
  auto port = parse_number<uint16_t>(port_text);
  if (!port) return std::unexpected(bad_value("--listen", text, "invalid port"));
  return std::pair{host, *port};
}

OptionWord split_option(const std::string& word) {
  OptionWord split{word, std::nullopt};
  if (const size_t eq = word.find('='); word.starts_with("--") && eq != std::string::npos) {
    split.inline_value = word.substr(eq + 1);
    split.name.resize(eq);
  }
  return split;
}

std::optional<std::string> option_value(const OptionWord& word, const std::vector<std::string>& args, size_t& i) {
  if (word.inline_value) return word.inline_value;
  if (i + 1 < args.size()) return args[++i];
  return std::nullopt;
}

Outcome<Options> parse_options(const std::vector<std::string>& args, const Environment& env) {
  Options options;
  std::optional<bool> auth_required;
  std::optional<std::string> data_dir;
  std::optional<bool> bootstrap_open;
  for (size_t i = 0; i < args.size(); ++i) {
    const OptionWord word = split_option(args[i]);
    const std::string& name = word.name;
    if (name == "-h" || name == "--help") {
      options.help = true;
      continue;
    }
    const NumberOption* number = number_option(name);
    if (name != "--listen" && name != "--data-dir" && name != "--public-url" && name != "--auth" &&
        name != "--bootstrap" && name != "--bootstrap-rate" && name != "--metrics" &&
        name != "--upstream-networks" && name != "--trusted-proxies" && name != "--store" && !number) {
      std::string message = "unknown option '";
      message += args[i];
      message += "'; see --help";
      return fail(std::move(message));
    }
    auto given = option_value(word, args, i);
    if (!given) {
      std::string message = "missing value for ";
      message += name;
      return fail(std::move(message));
    }
    std::string value = std::move(*given);

    if (name == "--listen") {
      auto listen = parse_listen(value);
      if (!listen) return std::unexpected(listen.error());
      options.listen_host = listen->first;
      options.listen_port = listen->second;
    } else if (name == "--data-dir") {
      if (value.empty()) return std::unexpected(bad_value(name, value, "must not be empty"));
      data_dir = value;
    } else if (name == "--public-url") {
      auto parsed = url::parse(value);
      if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https"))
        return std::unexpected(bad_value(name, value, "must be an http or https URL"));
      while (value.ends_with('/')) value.pop_back();
      options.public_url = value;
    } else if (name == "--auth") {
      if (value == "open") auth_required = false;
      else if (value == "required") auth_required = true;
      else return std::unexpected(bad_value(name, value, "expected open or required"));
    } else if (name == "--bootstrap") {
      if (value == "open") bootstrap_open = true;
      else if (value == "off") bootstrap_open = false;
      else return std::unexpected(bad_value(name, value, "expected open or off"));
    } else if (name == "--metrics") {
      if (value == "on") options.metrics = true;
      else if (value == "off") options.metrics = false;
      else return std::unexpected(bad_value(name, value, "expected on or off"));
    } else if (name == "--upstream-networks") {
      std::vector<std::string> networks;
      for (size_t start = 0;;) {
        const size_t comma = value.find(',', start);
        networks.push_back(value.substr(start, comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
      if (auto policy = proxy::AddressPolicy::make(networks); !policy)
        return std::unexpected(bad_value(name, value, policy.error()));
      options.upstream_networks.insert(options.upstream_networks.end(), networks.begin(), networks.end());
    } else if (name == "--trusted-proxies") {
      const auto networks = comma_list(value);
      if (auto parsed = http::Networks::parse(networks); !parsed)
        return std::unexpected(bad_value(name, value, parsed.error()));
      options.trusted_proxies.insert(options.trusted_proxies.end(), networks.begin(), networks.end());
    } else if (name == "--store") {
      if (auto url = parse_store_url(value); !url) return std::unexpected(url.error());
      options.store = value;
    } else if (name == "--bootstrap-rate") {
      auto rate = parse_number<uint32_t>(value);
      if (!rate || *rate == 0) return std::unexpected(bad_value(name, value, "expected a positive number"));
      options.bootstrap_rate = *rate;
    } else {
      auto parsed = parse_number<uint64_t>(value);
      if (!parsed || *parsed < number->least) return std::unexpected(bad_value(name, value, number->expected));
      options.*number->field = *parsed;
    }
  }

  if (options.workers == 0) options.workers = std::max(1u, std::thread::hardware_concurrency());

  // Open access is only the default where nobody else can connect.
  options.auth_required = auth_required.value_or(!is_loopback(options.listen_host));
  // Where a key is required, handing one to anyone who asks would make the requirement void.
  options.bootstrap_open = bootstrap_open.value_or(!options.auth_required);

  if (options.store.empty()) {
    if (auto url = usable_variable(env, "QUILLET_SERVER_STORE")) {
      if (auto parsed = parse_store_url(*url); !parsed) return std::unexpected(parsed.error());
      options.store = std::move(*url);
    }
  }

  if (data_dir) {
    options.data_dir = *data_dir;
  } else if (auto found = default_data_dir(env)) {
    options.data_dir = std::move(*found);
  } else if (!options.help) {
    return std::unexpected(found.error());
  }
  return options;
}

Outcome<std::string> default_data_dir(const Environment& env) {
  if (auto xdg = usable_variable(env, "XDG_DATA_HOME")) return *xdg + "/quillet-server";
  if (auto home = usable_variable(env, "HOME")) return *home + "/.local/share/quillet-server";
  return fail("no data directory: pass --data-dir, or set XDG_DATA_HOME or HOME");
}

}  // namespace quillet::server
