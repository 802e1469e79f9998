#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quillet::url {

// A URL as the WHATWG URL Standard models it, with every component already in its
// serialised form.
struct Url {
  std::string scheme;  // lower case, without ":"
  std::string username;
  std::string password;
  std::optional<std::string> host;  // a domain, "1.2.3.4", "[::1]", an opaque host, or ""
  std::optional<uint16_t> port;     // absent when it is the scheme's default
  // A non-opaque path is its segments, each preceded by "/"; an opaque path is the text
  // after the scheme's ":".
  std::string path;
  bool opaque_path = false;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  // The explicit port, else the scheme's default port, if it has one.
  std::optional<uint16_t> effective_port() const;

  std::string href() const;
  std::string origin() const;  // "null" for an opaque origin

  // What the URL API's getters return.
  std::string protocol() const { return scheme + ":"; }
  std::string host_with_port() const;
  std::string hostname() const { return host.value_or(""); }
  std::string port_text() const;
  const std::string& pathname() const { return path; }
  std::string search() const;
  std::string hash() const;

  // The path and query, as an HTTP request line carries them.
  std::string request_target() const;
};

// Parses `input`, relative to `base` when one is given. Leading and trailing C0 controls and
// spaces are ignored, as are tabs and newlines anywhere; bytes that are not UTF-8 read as
// U+FFFD. The error is one of: "empty host", "invalid international domain name",
// "invalid port number", "invalid IPv4 address", "invalid IPv6 address",
// "invalid domain character", "relative URL without a base",
// "relative URL with a cannot-be-a-base base", "URLs more than 4 GB are not supported".
std::expected<Url, std::string> parse(std::string_view input, const Url* base = nullptr);

// The URL Standard's "domain to ASCII" (UTS #46 ToASCII, with STD3 rules and DNS lengths
// checked only when `be_strict`). `domain` is UTF-8; the error is a reason as for parse().
std::expected<std::string, std::string> domain_to_ascii(std::string_view domain,
                                                        bool be_strict = false);

}  // namespace quillet::url
