/*
 * Decides whether the proxy may connect to an upstream, given as an address or as a host name.
 * AddressPolicy::make turns the configured networks into separate IPv4 and IPv6 lists, rejecting
 * the whole set at the first bad entry. refuse checks one address against the built-in refused
 * ranges and then against those lists; refuse_host reads a literal address or looks the name up,
 * and passes each address it gets to refuse. Both return a reason when the answer is no and
 * nullopt otherwise. Lookups run on detached threads that share one counter, which limits how many
 * are under way.
 */
#include "proxy/address_policy.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace quillet::server::proxy {
namespace {

namespace ip = boost::asio::ip;

struct RefusedV4 {
  ip::network_v4 network;
  std::string_view why;
};
struct RefusedV6 {
  ip::network_v6 network;
  std::string_view why;
};

// These ranges are refused whatever networks are configured, because refuse tests them before the
// allowed lists.
const std::vector<RefusedV4>& refused_v4() {
  static const std::vector<RefusedV4> ranges = {
      {ip::make_network_v4("169.254.0.0/16"), "link-local (169.254.0.0/16, where cloud metadata services answer)"},
  };
  return ranges;
}

const std::vector<RefusedV6>& refused_v6() {
  static const std::vector<RefusedV6> ranges = {
      {ip::make_network_v6("fe80::/10"), "link-local (fe80::/10)"},
      {ip::make_network_v6("fd00:ec2::254/128"), "the cloud metadata address"},
  };
  return ranges;
}

bool contains(const ip::network_v4& network, const ip::address_v4& address) {
  const uint32_t prefix = network.prefix_length();
  // Shifting a 32-bit value by 32 is undefined, so a prefix of 0 gets its own mask, which matches
  // everything. For /16 the shift is 16 and the mask 0xffff0000.
  const uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
  return (address.to_uint() & mask) == (network.address().to_uint() & mask);
}

bool contains(const ip::network_v6& network, const ip::address_v6& address) {
  const auto want = network.address().to_bytes();
  const auto have = address.to_bytes();
  unsigned bits = network.prefix_length();
  // Whole bytes are compared until fewer than 8 bits remain, then only the top bits of the next
  // byte. For fe80::/10 the masks are 0xff and 0xff << 6 cut to 0xc0, so febf:: matches and fec0::
  // does not.
  for (size_t i = 0; i < have.size() && bits > 0; ++i, bits = bits >= 8 ? bits - 8 : 0) {
    const auto mask = static_cast<unsigned char>(bits >= 8 ? 0xff : 0xff << (8 - bits));
    if ((have[i] & mask) != (want[i] & mask)) return false;
  }
  return true;
}

// A peer reached through an IPv4-mapped IPv6 address is the IPv4 one.
ip::address unmapped(const ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  return address;
}

std::string bad_network(std::string_view text, std::string_view why) {
  std::string message = "invalid network '";
  message += text;
  message += "': ";
  message += why;
  return message;
}

// Host-name lookups waited for at once; past it a name is let through unlooked-at, as one that
// does not answer in time is.
constexpr int kMostLookups = 16;
constexpr auto kLookupTimeout = std::chrono::seconds(3);
std::atomic<int> lookups_in_flight{0};

// Shared by the waiting caller and the lookup thread. done and addresses are guarded by mutex, and
// the shared_ptr each side holds keeps the object alive until the later one lets go.
struct Lookup {
  std::mutex mutex;
  std::condition_variable done_signal;
  bool done = false;
  std::vector<ip::address> addresses;
};

// The addresses `host` resolves to, or nothing when it does not resolve within `timeout`.
// getaddrinfo cannot be cancelled, so it runs on a thread of its own that outlives a lookup
// given up on; the number of such threads is bounded by kMostLookups.
std::optional<std::vector<ip::address>> resolve(std::string_view host, std::chrono::milliseconds timeout) {
  // fetch_add returns the count before this call, so the sixteenth lookup sees 15 and goes ahead,
  // while the seventeenth sees 16, takes its increment back and gives up.
  if (lookups_in_flight.fetch_add(1) >= kMostLookups) {
    lookups_in_flight.fetch_sub(1);
    return std::nullopt;
  }
  auto lookup = std::make_shared<Lookup>();
  try {
    // The name is copied because the thread may still be using it after the caller has timed out
    // and the text behind host is gone.
    std::thread([lookup, name = std::string(host)] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      // Asking for one socket type keeps getaddrinfo from listing the same address once for each
      // type.
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* found = nullptr;
      std::vector<ip::address> addresses;
      if (getaddrinfo(name.c_str(), nullptr, &hints, &found) == 0) {
        for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
          if (a->ai_family == AF_INET) {
            sockaddr_in v4;
            std::memcpy(&v4, a->ai_addr, sizeof v4);
            // address_v4 takes its number in host byte order, hence ntohl; the IPv6 bytes below
            // are copied in network order as they are.
            addresses.emplace_back(ip::address_v4(ntohl(v4.sin_addr.s_addr)));
          } else if (a->ai_family == AF_INET6) {
            sockaddr_in6 v6;
            std::memcpy(&v6, a->ai_addr, sizeof v6);
            ip::address_v6::bytes_type bytes;
            std::memcpy(bytes.data(), &v6.sin6_addr, bytes.size());
            addresses.emplace_back(ip::address_v6(bytes, v6.sin6_scope_id));
          }
        }
        freeaddrinfo(found);
      }
      {
        std::lock_guard lock(lookup->mutex);
        lookup->addresses = std::move(addresses);
        lookup->done = true;
      }
      lookup->done_signal.notify_all();
      // The slot is freed when the thread is done, not when the caller stops waiting, so lookups
      // that were given up on still count towards the limit.
      lookups_in_flight.fetch_sub(1);
    }).detach();
  } catch (const std::system_error&) {
    // No thread was started, so nothing else would give this slot back.
    lookups_in_flight.fetch_sub(1);
    return std::nullopt;
  }
  std::unique_lock lock(lookup->mutex);
  if (!lookup->done_signal.wait_for(lock, timeout, [&] { return lookup->done; })) return std::nullopt;
  return std::move(lookup->addresses);
}

}  // namespace

std::expected<AddressPolicy, std::string> AddressPolicy::make(const std::vector<std::string>& networks) {
  AddressPolicy policy;
  // An empty list means no restriction beyond the built-in ranges, not that every address is
  // refused.
  policy.restricted_ = !networks.empty();
  for (const std::string& text : networks) {
    const size_t slash = text.find('/');
    const std::string address_text = text.substr(0, slash);
    boost::system::error_code ec;
    const ip::address address = ip::make_address(address_text, ec);
    if (ec) return std::unexpected(bad_network(text, "expected an IP address, then optionally /PREFIX"));
    const unsigned longest = address.is_v4() ? 32 : 128;
    unsigned short prefix = static_cast<unsigned short>(longest);
    if (slash != std::string::npos) {
      const std::string_view digits = std::string_view(text).substr(slash + 1);
      // At most three digits get as far as stoul, so it cannot overflow, and the digit check keeps
      // signs and spaces out. 33 is refused for IPv4 but allowed for IPv6.
      if (digits.empty() || digits.size() > 3 || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; }) ||
          std::stoul(std::string(digits)) > longest) {
        std::string why = "the prefix length must be a number from 0 to ";
        why += std::to_string(longest);
        return std::unexpected(bad_network(text, why));
      }
      prefix = static_cast<unsigned short>(std::stoul(std::string(digits)));
    }
    if (address.is_v4()) {
      const ip::network_v4 network(address.to_v4(), prefix);
      if (network.canonical().address() != address.to_v4()) {
        std::string why = "bits are set past the prefix; did you mean ";
        why += network.canonical().to_string();
        why += '?';
        return std::unexpected(bad_network(text, why));
      }
      policy.allowed_v4_.push_back(network);
    } else {
      // refuse turns mapped addresses into IPv4 before comparing, so a mapped entry in the IPv6
      // list would never match anything.
      if (address.to_v6().is_v4_mapped()) {
        return std::unexpected(bad_network(text, "write an IPv4 network in dotted form, as a.b.c.d/N"));
      }
      const ip::network_v6 network(address.to_v6(), prefix);
      if (network.canonical().address() != address.to_v6()) {
        std::string why = "bits are set past the prefix; did you mean ";
        why += network.canonical().to_string();
        why += '?';
        return std::unexpected(bad_network(text, why));
      }
      policy.allowed_v6_.push_back(network);
    }
  }
  return policy;
}

std::optional<std::string> AddressPolicy::refuse(const ip::address& given) const {
  const ip::address address = unmapped(given);
  auto refusal = [&](std::string_view why) {
    // The reason shows the address as it was given, so a mapped one appears in its IPv6 form
    // although it was judged as IPv4.
    std::string reason = given.to_string();
    reason += " is ";
    reason += why;
    return reason;
  };
  if (address.is_v4()) {
    for (const auto& range : refused_v4()) {
      if (contains(range.network, address.to_v4())) return refusal(range.why);
    }
    // none_of is true for an empty list, so when only IPv4 networks are configured every IPv6
    // address is refused, and the other way round.
    if (restricted_ && std::ranges::none_of(allowed_v4_, [&](const auto& n) { return contains(n, address.to_v4()); }))
      return refusal("outside the networks upstreams are allowed in");
  } else {
    for (const auto& range : refused_v6()) {
      if (contains(range.network, address.to_v6())) return refusal(range.why);
    }
    if (restricted_ && std::ranges::none_of(allowed_v6_, [&](const auto& n) { return contains(n, address.to_v6()); }))
      return refusal("outside the networks upstreams are allowed in");
  }
  return std::nullopt;
}

std::optional<std::string> AddressPolicy::refuse_host(std::string_view host) const {
  boost::system::error_code ec;
  // IPv6 literals are recognised here only in brackets, as in a URL. Bracketed text that does not
  // parse goes on to the lookup like any other name.
  if (host.starts_with('[') && host.ends_with(']')) {
    const auto address = ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
    if (!ec) return refuse(address);
  } else if (const auto address = ip::make_address_v4(std::string(host), ec); !ec) {
    return refuse(address);
  }
  const auto addresses = lookup_ ? lookup_(host) : resolve(host, kLookupTimeout);
  if (!addresses) return std::nullopt;
  // One refused address is enough to refuse the name, even when its other addresses would pass,
  // since a connection could go to any of them.
  for (const auto& address : *addresses) {
    if (auto reason = refuse(address)) {
      std::string named(host);
      named += ": ";
      named += *reason;
      return named;
    }
  }
  return std::nullopt;
}

}  // namespace quillet::server::proxy
