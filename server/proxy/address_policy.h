#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::server::proxy {

// Which addresses a destination's upstream may have. Link-local addresses (169.254.0.0/16,
// which holds the cloud metadata service at 169.254.169.254, and fe80::/10) and the IPv6
// metadata address fd00:ec2::254 are always refused, in IPv4-mapped form too: a request
// through the proxy must not reach the host's own cloud credentials. Loopback is allowed unless
// networks are given: a ClickHouse on the same machine is the common case.
class AddressPolicy {
 public:
  // Any address but the refused ones.
  AddressPolicy() = default;

  // `networks`: CIDR blocks ("10.0.0.0/8", "2001:db8::/32", or a bare address for one host) that
  // upstreams must lie in; empty: any address but the refused ones. Loopback is then allowed only
  // where a block holds it. The error names the block that could not be read.
  static std::expected<AddressPolicy, std::string> make(const std::vector<std::string>& networks);

  // Why an upstream may not have `address` ("169.254.169.254 is link-local (169.254.0.0/16)"), or
  // nothing when it may.
  std::optional<std::string> refuse(const boost::asio::ip::address& address) const;

  // The same judgement of a URL's host: an IPv4 address, an IPv6 address in brackets, or a name,
  // which is looked up and refused when any of its addresses is. A name that does not resolve,
  // or not within a few seconds, is let through: its addresses are judged again each time the
  // proxy connects.
  std::optional<std::string> refuse_host(std::string_view host) const;

  // How names are looked up: their addresses, or nothing when they do not resolve. The system's
  // resolver unless replaced (tests look up no name outside their own table).
  using Lookup = std::function<std::optional<std::vector<boost::asio::ip::address>>(std::string_view host)>;
  void set_lookup(Lookup lookup) { lookup_ = std::move(lookup); }

 private:
  Lookup lookup_;
  bool restricted_ = false;
  std::vector<boost::asio::ip::network_v4> allowed_v4_;
  std::vector<boost::asio::ip::network_v6> allowed_v6_;
};

}  // namespace quillet::server::proxy
