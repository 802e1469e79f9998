/*
 * Builds the texts of a URL from its stored parts, and wraps to_ascii for names that may not be
 * UTF-8. The parts are already serialised, so the methods join them with delimiters and encode
 * nothing. host_with_port() prints only a stored port; effective_port() falls back to the scheme's
 * default.
 */
#include "url/url.h"

#include "text/unicode.h"
#include "url/idna.h"
#include "url/scheme.h"

namespace quillet::url {

std::optional<uint16_t> Url::effective_port() const { return port ? port : default_port(scheme); }

std::string Url::href() const {
  std::string out = scheme;
  out += ':';
  if (host) {
    out += "//";
    // A password alone still needs the "@": with no username, "p" gives ":p@".
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ':' + password;
      out += '@';
    }
    out += host_with_port();
  } else if (!opaque_path && path.starts_with("//")) {
    // Without this the first empty segment would read back as an authority.
    out += "/.";
  }
  out += path;
  if (query) out += '?' + *query;
  if (fragment) out += '#' + *fragment;
  return out;
}

std::string Url::origin() const {
  if (scheme == "blob") {
    auto inner = parse(path);
    if (inner && (inner->scheme == "http" || inner->scheme == "https")) return inner->origin();
    return "null";
  }
  if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp")
    return scheme + "://" + host_with_port();
  return "null";
}

std::string Url::host_with_port() const {
  std::string out = host.value_or("");
  if (host && port) out += ':' + std::to_string(*port);
  return out;
}

std::string Url::port_text() const { return port ? std::to_string(*port) : std::string(); }

// A bare "?" gives an empty text here, though href() keeps it.
std::string Url::search() const { return query && !query->empty() ? '?' + *query : std::string(); }

std::string Url::hash() const {
  return fragment && !fragment->empty() ? '#' + *fragment : std::string();
}

std::string Url::request_target() const {
  std::string out = path;
  if (query) out += '?' + *query;
  return out;
}

std::expected<std::string, std::string> domain_to_ascii(std::string_view domain, bool be_strict) {
  // Declared out here because `domain` may point into it during to_ascii.
  std::string storage;
  if (!is_valid_utf8(domain)) {
    storage = to_utf8_lossy(domain);
    domain = storage;
  }
  auto result = to_ascii(domain, be_strict);
  if (!result) return std::unexpected(std::string(result.error()));
  return std::move(*result);
}

}  // namespace quillet::url
