#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::server {

// Who the service is run for, which decides what an upstream may be when no networks are given.
enum class Audience {
  kOneUser,  // --auth open: one user on their own machine, whose ClickHouse is local or private
  kShared,   // --auth required: many workspaces, none of which may reach the service's own network
};

// Which addresses a destination's upstream may have. An IPv6 address that stands for an IPv4 one
// (IPv4-mapped ::ffff:0:0/96, IPv4-compatible ::/96, NAT64 64:ff9b::/96, 6to4 2002::/16) is
// judged as that IPv4 address. Link-local addresses (169.254.0.0/16, which holds the cloud
// metadata service at 169.254.169.254, and fe80::/10) and the other cloud metadata addresses are
// always refused: a request through the proxy must not reach the host's own cloud credentials.
// For a shared service, loopback, private and the other special-purpose ranges are refused too
// unless networks are given; for one user they are allowed: a ClickHouse on the same machine is
// the common case. Networks given allow exactly themselves.
class AddressPolicy {
 public:
  // Any address but the link-local and metadata ones.
  AddressPolicy() = default;

  // `networks`: CIDR blocks ("10.0.0.0/8", "2001:db8::/32", or a bare address for one host) that
  // upstreams must lie in; empty: what `audience` allows. The error names the block that could
  // not be read.
  static std::expected<AddressPolicy, std::string> make(const std::vector<std::string>& networks,
                                                        Audience audience = Audience::kOneUser);

  // Why an upstream may not have `address` ("169.254.169.254 is link-local (169.254.0.0/16)"), or
  // nothing when it may.
  std::optional<std::string> refuse(const boost::asio::ip::address& address) const;

  // The same judgement of a URL's host: an IPv4 address, an IPv6 address in brackets, or a name,
  // which is looked up and refused when any of its addresses is. A name that does not resolve,
  // or not within a few seconds, is let through: its addresses are judged again each time the
  // proxy connects. With `port`, an address and port the service itself listens on is refused too.
  std::optional<std::string> refuse_host(std::string_view host, std::optional<uint16_t> port = std::nullopt) const;

  // Where the service listens. An upstream there would be the service itself; with a wildcard
  // address, that is any address of this machine on `port`.
  void set_own_endpoint(const boost::asio::ip::address& address, uint16_t port) {
    own_address_ = address;
    own_port_ = port;
  }

  // How names are looked up: their addresses, or nothing when they do not resolve. The system's
  // resolver unless replaced (tests look up no name outside their own table).
  using Lookup = std::function<std::optional<std::vector<boost::asio::ip::address>>(std::string_view host)>;
  void set_lookup(Lookup lookup) { lookup_ = std::move(lookup); }

 private:
  // Why `address` on `port` is the service itself, or nothing.
  std::optional<std::string> refuse_own(const boost::asio::ip::address& address, uint16_t port) const;

  Lookup lookup_;
  bool restricted_ = false;
  bool shared_defaults_ = false;  // no networks given for a shared service
  std::vector<boost::asio::ip::network_v4> allowed_v4_;
  std::vector<boost::asio::ip::network_v6> allowed_v6_;
  std::optional<boost::asio::ip::address> own_address_;
  uint16_t own_port_ = 0;
};

// The addresses of this machine's network interfaces, loopback included; empty when they cannot
// be read.
std::vector<boost::asio::ip::address> interface_addresses();

// The IPv4 address an IPv6 one stands for (see AddressPolicy), else the address as given.
boost::asio::ip::address unwrapped(const boost::asio::ip::address& address);

}  // namespace quillet::server
