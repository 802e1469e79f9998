/*
 * Parses address blocks and tests addresses against them. Networks::parse sends each block through
 * parse_network and sorts the results into an IPv4 and an IPv6 list; Networks::contains picks the
 * list by the address's family and asks the prefix comparison for each entry. Both sides must
 * agree on IPv4-mapped addresses: parse refuses them as blocks because contains turns them into
 * IPv4 before it looks.
 */
#include "http/networks.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace quillet::server::http {

namespace ip = boost::asio::ip;

std::string bad_network(std::string_view text, std::string_view why) {
  std::string message = "invalid network '";
  message += text;
  message += "': ";
  message += why;
  return message;
}

bool contains(const ip::network_v4& network, const ip::address_v4& address) {
  const uint32_t bits = network.prefix_length();
  const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  return (address.to_uint() & mask) == (network.address().to_uint() & mask);
}

bool contains(const ip::network_v6& network, const ip::address_v6& address) {
  const auto want = network.address().to_bytes();
  const auto got = address.to_bytes();
  unsigned bits = network.prefix_length();
  for (size_t i = 0; i < want.size() && bits > 0; ++i) {
    const unsigned take = std::min(bits, 8u);
    // The cast drops the bits shifted out of the byte. A /33 compares four whole bytes, then takes
    // 1 bit of the fifth with mask 0x80, so 2001:db8:8000::1 falls outside 2001:db8::/33.
    const auto mask = static_cast<unsigned char>(0xff << (8 - take));
    if ((want[i] & mask) != (got[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

std::expected<Network, std::string> parse_network(std::string_view text) {
  const size_t slash = text.find('/');
  boost::system::error_code ec;
  const ip::address address = ip::make_address(std::string(text.substr(0, slash)), ec);
  if (ec) return std::unexpected(bad_network(text, "expected an IP address, then optionally /PREFIX"));
  const unsigned longest = address.is_v4() ? 32 : 128;
  unsigned prefix = longest;
  if (slash != std::string_view::npos) {
    const std::string_view digits = text.substr(slash + 1);
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
    // from_chars stops at the first character that is not a digit and reports no error for "8x";
    // only the check of `end` refuses it. A minus sign fails outright, as the type is unsigned.
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || prefix > longest) {
      return std::unexpected(bad_network(text, "the prefix length must be a number from 0 to " + std::to_string(longest)));
    }
  }
  auto exact = [&](const auto& network, const auto& given) -> std::expected<Network, std::string> {
    if (network.canonical().address() != given) {
      return std::unexpected(
          bad_network(text, "bits are set past the prefix; did you mean " + network.canonical().to_string() + '?'));
    }
    return network;
  };
  if (address.is_v4()) return exact(ip::network_v4(address.to_v4(), static_cast<unsigned short>(prefix)), address.to_v4());
  return exact(ip::network_v6(address.to_v6(), static_cast<unsigned short>(prefix)), address.to_v6());
}

std::expected<Networks, std::string> Networks::parse(const std::vector<std::string>& blocks) {
  Networks networks;
  for (const std::string& text : blocks) {
    if (text.find(':') != std::string::npos) {
      boost::system::error_code ec;
      const ip::address address = ip::make_address(text.substr(0, text.find('/')), ec);
      // to_v6() throws on an IPv4 address; the colon found above rules that out. Text that does
      // not parse falls through to parse_network, which words the error.
      if (!ec && address.to_v6().is_v4_mapped()) {
        return std::unexpected(bad_network(text, "write an IPv4 network in dotted form, as a.b.c.d/N"));
      }
    }
    auto network = parse_network(text);
    // The first bad block ends the parse, so no caller gets a partial set.
    if (!network) return std::unexpected(std::move(network.error()));
    if (auto* v4 = std::get_if<ip::network_v4>(&*network)) {
      networks.v4_.push_back(*v4);
    } else {
      networks.v6_.push_back(std::get<ip::network_v6>(*network));
    }
  }
  return networks;
}

bool Networks::contains(const ip::address& given) const {
  ip::address address = given;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = ip::make_address_v4(ip::v4_mapped, address.to_v6());
  }
  if (address.is_v4()) {
    // Qualified because the member functions named contains hide the free ones here.
    return std::ranges::any_of(v4_, [&](const auto& network) { return http::contains(network, address.to_v4()); });
  }
  return std::ranges::any_of(v6_, [&](const auto& network) { return http::contains(network, address.to_v6()); });
}

bool Networks::contains(std::string_view text) const {
  boost::system::error_code ec;
  const ip::address address = ip::make_address(std::string(text), ec);
  return !ec && contains(address);
}

}  // namespace quillet::server::http
