#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quillet::server::http {

// What a handler found when it admitted a request (its caller, say), given back to it with the
// request, so that nothing is looked up twice. The transport only carries it.
struct Admitted {
  virtual ~Admitted() = default;
};

// A request as the handler sees it: only what it may use. The Host header is deliberately
// absent, so no answer can be built from it.
struct Request {
  std::string method;  // upper case, as sent
  std::string target;  // path and query
  std::optional<std::string> api_key;    // x-api-key
  std::optional<std::string> workspace;  // x-workspace
  // When its length was announced, its capacity is at least its size plus kBodyPadding, so it
  // can be parsed in place.
  std::string body;
  std::string peer_address;  // the peer's IP address as text: "127.0.0.1", "::1"
  // Whom the request comes from, for every rule that goes by address: the peer, or the client
  // a trusted proxy forwards for (http/client_address.h).
  std::string client_address{};
  // The peer is a trusted proxy, whose X-Forwarded-For may be passed on.
  bool from_trusted_proxy = false;
  // It carries kProxyMarkField.
  bool via_proxy = false;
  // What `Handler::admit` put in its admission; null in the head it judges.
  std::shared_ptr<const Admitted> admitted{};
};

// The field the service's proxy adds to every request it sends upstream. A request carrying it
// came through a quillet proxy, this one or a sibling: it is refused, or an upstream that is a
// quillet service would make a loop, or a way in from that service's own network.
inline constexpr std::string_view kProxyMarkField = "X-Quillet-Proxy";

// Spare bytes reserved past an announced body, as much as a JSON parser reads beyond the end.
inline constexpr size_t kBodyPadding = 64;

struct Response {
  unsigned status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::string allow;        // for 405: the methods the path takes
  std::string retry_after{};  // for 429 and 503: seconds after which trying again may succeed
};

// {"error": message} with `status`.
Response error_response(unsigned status, std::string_view message);

}  // namespace quillet::server::http
