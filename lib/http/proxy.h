#pragma once

#include <optional>
#include <string>

#include "error/error.h"
#include "system/environment.h"

namespace quillet::http {

struct Proxy {
  std::string host;  // as the resolver wants it: no brackets around IPv6 addresses
  std::string port;
  std::optional<std::string> authorization;  // "Basic ..." from the proxy URL's user information
};

// The proxy to reach `scheme://host` through, chosen as command-line HTTP tools do:
// https_proxy / HTTPS_PROXY for https, http_proxy for http (never HTTP_PROXY, which a CGI
// environment can set from a request header), then all_proxy / ALL_PROXY; no_proxy / NO_PROXY
// lists host suffixes that go direct ("*" for all). Loopback hosts always go direct.
// `host` is the serialised URL host (IPv6 in brackets).
Outcome<std::optional<Proxy>> choose_proxy(std::string_view scheme, std::string_view host, const Environment& env);

}  // namespace quillet::http
