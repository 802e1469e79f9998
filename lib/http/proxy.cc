/*
 * Decides from the environment whether a request goes through a proxy, and which one. choose_proxy
 * first rules out loopback hosts and those listed in no_proxy, then takes the first variable set
 * for the scheme, parses it as a URL and prepares the Basic credentials. A bypassed host therefore
 * never fails on a malformed proxy setting.
 */
#include "http/proxy.h"

#include <openssl/evp.h>

#include <algorithm>

#include "url/url.h"

namespace quillet::http {
namespace {

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// An empty variable counts as unset, so the search goes on to the next name.
std::optional<std::string> first_set(const Environment& env, std::initializer_list<std::string_view> names) {
  for (auto name : names) {
    if (auto value = env(name); value && !value->empty()) return value;
  }
  return std::nullopt;
}

// Expects lower case, and IPv6 with its brackets.
bool is_loopback(std::string_view host) {
  return host == "localhost" || host.ends_with(".localhost") || host.starts_with("127.") || host == "[::1]";
}

// An entry matches the host itself and its subdomains, with or without a leading dot:
// "example.com" covers "api.example.com" but not "badexample.com", because the character before
// the suffix must be a dot. Case is ignored.
bool bypassed(std::string_view host, const Environment& env) {
  auto list = first_set(env, {"no_proxy", "NO_PROXY"});
  if (!list) return false;
  const std::string lowered_host = lower_ascii(host);
  std::string_view rest = *list;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    std::string_view entry = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t')) entry.remove_prefix(1);
    while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.remove_suffix(1);
    if (entry == "*") return true;
    if (entry.starts_with('.')) entry.remove_prefix(1);
    if (entry.empty()) continue;
    const std::string suffix = lower_ascii(entry);
    if (lowered_host == suffix) return true;
    if (lowered_host.size() > suffix.size() && lowered_host.ends_with(suffix) &&
        lowered_host[lowered_host.size() - suffix.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // An incomplete or non-hex escape stays as it is. "%40" gives 4 * 16 + 0 = 64, which is "@".
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      auto hex = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string base64(std::string_view bytes) {
  // Four characters for each three bytes begun, plus one for the NUL that EVP_EncodeBlock adds: 5
  // bytes need 9, and the resize below cuts that to 8.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                     reinterpret_cast<const unsigned char*>(bytes.data()),
                                     static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(length));
  return out;
}

}  // namespace

Outcome<std::optional<Proxy>> choose_proxy(std::string_view scheme, std::string_view host, const Environment& env) {
  if (is_loopback(lower_ascii(host)) || bypassed(host, env)) return std::nullopt;
  // For http, HTTP_PROXY in capitals is not consulted; under CGI, a request's Proxy header would
  // set that variable.
  const auto setting = scheme == "https" ? first_set(env, {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
                                         : first_set(env, {"http_proxy", "all_proxy", "ALL_PROXY"});
  if (!setting) return std::nullopt;

  std::string text = *setting;
  // A bare "host:3128" has no scheme and is read as an http proxy.
  if (text.find("://") == std::string::npos) text = "http://" + text;
  const auto parsed = url::parse(text);
  if (!parsed || !parsed->host || parsed->host->empty()) {
    return fail("invalid proxy URL '" + *setting + "'" + (parsed ? "" : ": " + parsed.error()));
  }
  if (parsed->scheme != "http") {
    return fail("unsupported proxy scheme '" + parsed->scheme + "'; only http proxies are supported");
  }
  Proxy proxy;
  proxy.host = *parsed->host;
  if (proxy.host.starts_with('[')) proxy.host = proxy.host.substr(1, proxy.host.size() - 2);
  proxy.port = std::to_string(parsed->port.value_or(80));
  // User and password are decoded separately and then joined, so an escaped character in either is
  // encoded as its real byte.
  if (!parsed->username.empty() || !parsed->password.empty()) {
    proxy.authorization =
        "Basic " + base64(percent_decode(parsed->username) + ":" + percent_decode(parsed->password));
  }
  return proxy;
}

}  // namespace quillet::http
