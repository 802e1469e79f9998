/*
 * Decides whether an address or host may be connected to, and words the reason when it may not.
 * AddressPolicy::make turns the configured networks and audience into flags and lists. refuse()
 * judges one address by them, refuse_own() guards the service's own address and port, and
 * refuse_host() applies both to a literal or to what a name resolves to. Addresses are unwrapped
 * first, so an IPv4 address carried in an IPv6 one meets the IPv4 rules. An empty optional means
 * no objection.
 */
#include "api/address_policy.h"

#include <ifaddrs.h>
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

#include "http/networks.h"

namespace quillet::server {
namespace {

namespace ip = boost::asio::ip;
using http::bad_network;
using http::contains;

struct RefusedV4 {
  ip::network_v4 network;
  std::string_view why;
};
struct RefusedV6 {
  ip::network_v6 network;
  std::string_view why;
};

// Refused whatever networks are given.
const std::vector<RefusedV4>& refused_v4() {
  static const std::vector<RefusedV4> ranges = {
      {ip::make_network_v4("169.254.0.0/16"), "link-local (169.254.0.0/16, where cloud metadata services answer)"},
      {ip::make_network_v4("100.100.100.200/32"), "a cloud metadata address"},
  };
  return ranges;
}

const std::vector<RefusedV6>& refused_v6() {
  // The two metadata addresses belong to fc00::/7, which a given network may open; listed here,
  // they stay refused.
  static const std::vector<RefusedV6> ranges = {
      {ip::make_network_v6("fe80::/10"), "link-local (fe80::/10)"},
      {ip::make_network_v6("fd00:ec2::254/128"), "the cloud metadata address"},
      {ip::make_network_v6("fd20:ce::254/128"), "the cloud metadata address"},
  };
  return ranges;
}

// Refused for a shared service when no networks are given: the IANA special-purpose address
// registries' ranges that are not globally reachable, multicast and the reserved rest. A key
// holder must not reach the service's own machine or the network it runs in.
const std::vector<RefusedV4>& special_v4() {
  static const std::vector<RefusedV4> ranges = {
      {ip::make_network_v4("0.0.0.0/8"), "for this host on this network (0.0.0.0/8)"},
      {ip::make_network_v4("10.0.0.0/8"), "private (10.0.0.0/8)"},
      {ip::make_network_v4("100.64.0.0/10"), "shared address space (100.64.0.0/10)"},
      {ip::make_network_v4("127.0.0.0/8"), "loopback (127.0.0.0/8)"},
      {ip::make_network_v4("172.16.0.0/12"), "private (172.16.0.0/12)"},
      {ip::make_network_v4("192.0.0.0/24"), "reserved for protocol assignments (192.0.0.0/24)"},
      {ip::make_network_v4("192.0.2.0/24"), "for documentation (192.0.2.0/24)"},
      {ip::make_network_v4("192.88.99.0/24"), "the deprecated 6to4 relay anycast (192.88.99.0/24)"},
      {ip::make_network_v4("192.168.0.0/16"), "private (192.168.0.0/16)"},
      {ip::make_network_v4("198.18.0.0/15"), "for benchmarking (198.18.0.0/15)"},
      {ip::make_network_v4("198.51.100.0/24"), "for documentation (198.51.100.0/24)"},
      {ip::make_network_v4("203.0.113.0/24"), "for documentation (203.0.113.0/24)"},
      {ip::make_network_v4("224.0.0.0/4"), "multicast (224.0.0.0/4)"},
      {ip::make_network_v4("255.255.255.255/32"), "the broadcast address"},
      {ip::make_network_v4("240.0.0.0/4"), "reserved (240.0.0.0/4)"},
  };
  return ranges;
}

const std::vector<RefusedV6>& special_v6() {
  // Ranges that carry IPv4 addresses, such as 64:ff9b::/96, have no entry because refuse() has
  // turned those addresses into IPv4 by then. "::" and "::1" are exempt from that and need theirs.
  static const std::vector<RefusedV6> ranges = {
      {ip::make_network_v6("::/128"), "the unspecified address"},
      {ip::make_network_v6("::1/128"), "loopback (::1)"},
      {ip::make_network_v6("64:ff9b:1::/48"), "local-use NAT64 (64:ff9b:1::/48)"},
      {ip::make_network_v6("100::/64"), "discard-only (100::/64)"},
      {ip::make_network_v6("2001:db8::/32"), "for documentation (2001:db8::/32)"},
      {ip::make_network_v6("2001::/23"), "reserved for protocol assignments (2001::/23)"},
      {ip::make_network_v6("3fff::/20"), "for documentation (3fff::/20)"},
      {ip::make_network_v6("5f00::/16"), "reserved for segment routing (5f00::/16)"},
      {ip::make_network_v6("fc00::/7"), "private, unique-local (fc00::/7)"},
      {ip::make_network_v6("fec0::/10"), "site-local (fec0::/10)"},
      {ip::make_network_v6("ff00::/8"), "multicast (ff00::/8)"},
  };
  return ranges;
}

// The IPv6 ranges whose addresses carry an IPv4 one, and where: they are judged as that IPv4
// address, so a network given inside one of them would match nothing.
struct Embedding {
  ip::network_v6 network;
  size_t first_byte;  // of the IPv4 address
};
const std::vector<Embedding>& embeddings() {
  // A /96 prefix fills bytes 0 to 11, so the IPv4 address starts at byte 12. In 6to4 it follows
  // the 16-bit prefix: 2002:7f00:1:: has 7f 00 00 01 in bytes 2 to 5, which is 127.0.0.1.
  static const std::vector<Embedding> ranges = {
      {ip::make_network_v6("::ffff:0:0/96"), 12},  // IPv4-mapped
      {ip::make_network_v6("64:ff9b::/96"), 12},   // NAT64, the well-known prefix
      {ip::make_network_v6("2002::/16"), 2},       // 6to4
      {ip::make_network_v6("::/96"), 12},          // IPv4-compatible, but for :: and ::1
  };
  return ranges;
}

// The IP address of a socket address, or nothing for another family.
std::optional<ip::address> address_of(const sockaddr* socket_address) {
  if (socket_address->sa_family == AF_INET) {
    // Copying avoids reading the generic sockaddr through a pointer of another type. address_v4
    // takes its number in host byte order, hence ntohl.
    sockaddr_in v4;
    std::memcpy(&v4, socket_address, sizeof v4);
    return ip::address_v4(ntohl(v4.sin_addr.s_addr));
  }
  if (socket_address->sa_family == AF_INET6) {
    sockaddr_in6 v6;
    std::memcpy(&v6, socket_address, sizeof v6);
    ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &v6.sin6_addr, bytes.size());
    return ip::address_v6(bytes, v6.sin6_scope_id);
  }
  return std::nullopt;
}

// Host-name lookups waited for at once; past it a name is let through unlooked-at, as one that
// does not answer in time is.
constexpr int kMostLookups = 16;
constexpr auto kLookupTimeout = std::chrono::seconds(3);
// Counts running threads, including those whose caller has timed out: a slot comes back only once
// getaddrinfo has returned.
std::atomic<int> lookups_in_flight{0};

// Owned jointly by the caller and its thread through a shared_ptr, so it survives whichever leaves
// first. `mutex` guards `done` and `addresses`.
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
  // Adding before comparing keeps two callers from both taking the last slot. With 16 in flight
  // fetch_add returns 16, and the caller gives its increment back.
  if (lookups_in_flight.fetch_add(1) >= kMostLookups) {
    lookups_in_flight.fetch_sub(1);
    return std::nullopt;
  }
  auto lookup = std::make_shared<Lookup>();
  try {
    // `name` is a copy because the text behind `host` may be gone while the detached thread still
    // runs.
    std::thread([lookup, name = std::string(host)] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      // Naming one socket type keeps getaddrinfo from repeating each address for every type.
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* found = nullptr;
      std::vector<ip::address> addresses;
      // On failure the list stays empty but `done` is still set, so the caller gets an empty
      // vector without waiting out the timeout.
      if (getaddrinfo(name.c_str(), nullptr, &hints, &found) == 0) {
        for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
          if (auto address = address_of(a->ai_addr)) addresses.push_back(*address);
        }
        freeaddrinfo(found);
      }
      {
        std::lock_guard lock(lookup->mutex);
        lookup->addresses = std::move(addresses);
        lookup->done = true;
      }
      lookup->done_signal.notify_all();
      lookups_in_flight.fetch_sub(1);
    }).detach();
  } catch (const std::system_error&) {
    // No thread was started, so the slot has to be returned here.
    lookups_in_flight.fetch_sub(1);
    return std::nullopt;
  }
  std::unique_lock lock(lookup->mutex);
  // The predicate covers a thread that finished before the wait began, as well as spurious
  // wake-ups.
  if (!lookup->done_signal.wait_for(lock, timeout, [&] { return lookup->done; })) return std::nullopt;
  return std::move(lookup->addresses);
}

}  // namespace

ip::address unwrapped(const ip::address& address) {
  if (!address.is_v6()) return address;
  const ip::address_v6 v6 = address.to_v6();
  if (v6.is_unspecified() || v6.is_loopback()) return address;
  for (const auto& embedding : embeddings()) {
    if (!contains(embedding.network, v6)) continue;
    const auto bytes = v6.to_bytes();
    const size_t at = embedding.first_byte;
    return ip::address_v4(ip::address_v4::bytes_type{bytes[at], bytes[at + 1], bytes[at + 2], bytes[at + 3]});
  }
  return address;
}

std::vector<ip::address> interface_addresses() {
  std::vector<ip::address> addresses;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return addresses;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // getifaddrs lists interfaces without an address too, and address_of reads through the
    // pointer.
    if (entry->ifa_addr == nullptr) continue;
    if (auto address = address_of(entry->ifa_addr)) addresses.push_back(*address);
  }
  freeifaddrs(list);
  return addresses;
}

// The audience counts only when `networks` is empty: a given list replaces the shared defaults, so
// the two flags are not both true. The first unusable network ends the call with an error instead
// of being skipped.
std::expected<AddressPolicy, std::string> AddressPolicy::make(const std::vector<std::string>& networks,
                                                              Audience audience) {
  AddressPolicy policy;
  policy.restricted_ = !networks.empty();
  policy.shared_defaults_ = networks.empty() && audience == Audience::kShared;
  for (const std::string& text : networks) {
    auto parsed = http::parse_network(text);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    if (auto* v4 = std::get_if<ip::network_v4>(&*parsed)) {
      policy.allowed_v4_.push_back(*v4);
    } else {
      const ip::network_v6 network = std::get<ip::network_v6>(*parsed);
      const ip::address address(network.address());
      const unsigned prefix = network.prefix_length();
      // Addresses in such a network are judged as the IPv4 addresses they carry, so it would
      // match nothing.
      const bool lone_unspecified_or_loopback = prefix == 128 && unwrapped(address) == address;
      // True only when the whole network lies inside an embedding range. 2002:a00::/24 does and is
      // rejected; ::/0 is wider than the ranges and is kept.
      const bool embeds_v4 = std::ranges::any_of(embeddings(), [&](const Embedding& e) {
        return prefix >= e.network.prefix_length() && contains(e.network, address.to_v6());
      });
      if (embeds_v4 && !lone_unspecified_or_loopback) {
        return std::unexpected(bad_network(
            text, "it holds IPv6 addresses that carry an IPv4 one, which are judged as that IPv4 address: write "
                  "the IPv4 network in dotted form, as a.b.c.d/N"));
      }
      policy.allowed_v6_.push_back(network);
    }
  }
  return policy;
}

std::optional<std::string> AddressPolicy::refuse(const ip::address& given) const {
  const ip::address address = unwrapped(given);
  auto refusal = [&](std::string_view why) {
    std::string reason = given.to_string();
    // A mapped address shows its IPv4 one already.
    if (address != given && !given.to_v6().is_v4_mapped()) {
      reason += " (";
      reason += address.to_string();
      reason += ')';
    }
    reason += " is ";
    reason += why;
    return reason;
  };
  auto first_in = [](const auto& ranges, const auto& a) -> std::optional<std::string_view> {
    for (const auto& range : ranges) {
      if (contains(range.network, a)) return range.why;
    }
    return std::nullopt;
  };
  if (address.is_v4()) {
    const ip::address_v4 v4 = address.to_v4();
    if (auto why = first_in(refused_v4(), v4)) return refusal(*why);
    if (shared_defaults_) {
      if (auto why = first_in(special_v4(), v4)) return refusal(*why);
    }
    if (restricted_ && std::ranges::none_of(allowed_v4_, [&](const auto& n) { return contains(n, v4); }))
      return refusal("outside the networks upstreams are allowed in");
  } else {
    const ip::address_v6 v6 = address.to_v6();
    if (auto why = first_in(refused_v6(), v6)) return refusal(*why);
    if (shared_defaults_) {
      if (auto why = first_in(special_v6(), v6)) return refusal(*why);
    }
    if (restricted_ && std::ranges::none_of(allowed_v6_, [&](const auto& n) { return contains(n, v6); }))
      return refusal("outside the networks upstreams are allowed in");
  }
  return std::nullopt;
}

std::optional<std::string> AddressPolicy::refuse_own(const ip::address& given, uint16_t port) const {
  // Other ports on this machine are left to refuse().
  if (!own_address_ || port != own_port_) return std::nullopt;
  const ip::address address = unwrapped(given);
  const ip::address own = unwrapped(*own_address_);
  // Connecting to an unspecified address reaches this machine.
  bool local = address.is_unspecified() || address == own;
  if (!local && own.is_unspecified()) {
    local = address.is_loopback() || std::ranges::any_of(interface_addresses(), [&](const ip::address& a) {
              return unwrapped(a) == address;
            });
  }
  if (!local) return std::nullopt;
  std::string reason = given.to_string();
  reason += " port ";
  reason += std::to_string(port);
  reason += " is this service's own address";
  return reason;
}

std::optional<std::string> AddressPolicy::refuse_host(std::string_view host, std::optional<uint16_t> port) const {
  // The own-address check runs first, so its reason wins over a general one such as "loopback",
  // and it holds even where the given networks allow the address. Without a port it is skipped.
  auto judge = [&](const ip::address& address) -> std::optional<std::string> {
    if (port) {
      if (auto reason = refuse_own(address, *port)) return reason;
    }
    return refuse(address);
  };
  boost::system::error_code ec;
  // An IPv6 literal is recognised only in brackets, the form in which Url stores it. A host that
  // parses as neither kind of literal goes on to the lookup as a name.
  if (host.starts_with('[') && host.ends_with(']')) {
    const auto address = ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
    if (!ec) return judge(address);
  } else if (const auto address = ip::make_address_v4(std::string(host), ec); !ec) {
    return judge(address);
  }
  // `lookup_`, when set, takes the place of the system resolver and its timeout.
  const auto addresses = lookup_ ? lookup_(host) : resolve(host, kLookupTimeout);
  if (!addresses) return std::nullopt;
  for (const auto& address : *addresses) {
    if (auto reason = judge(address)) {
      std::string named(host);
      named += ": ";
      named += *reason;
      return named;
    }
  }
  return std::nullopt;
}

}  // namespace quillet::server
