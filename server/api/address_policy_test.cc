/*
 * Checks which upstream addresses an AddressPolicy refuses and what its refusals say, mostly by
 * running tables of cases through loops. A policy is default-constructed or built by make, then
 * asked through refuse for a bare address or through refuse_host for the host of a URL. Tests that
 * involve names give the policy a lookup over a local map first, because refuse_host consults it,
 * and the own-address test also sets the listening endpoint beforehand. The tests share no state;
 * each builds its own policies.
 */
#include "api/address_policy.h"

#include <gtest/gtest.h>

#include <map>

namespace quillet::server {
namespace {

namespace ip = boost::asio::ip;

// A block that cannot be read is recorded as a failure but does not stop the test: value_or falls
// back to the default policy, which still refuses link-local and metadata addresses, so later
// expectations may fail as a consequence. The error is only evaluated when the expectation fails,
// since reading it from a result that holds a policy would be undefined.
AddressPolicy policy_of(const std::vector<std::string>& networks, Audience audience = Audience::kOneUser) {
  auto policy = AddressPolicy::make(networks, audience);
  EXPECT_TRUE(policy) << policy.error();
  return policy.value_or(AddressPolicy{});
}

// Each address against the three kinds of policy; a column holds a piece of the refusal, or is
// empty when the address is allowed. The same filter judges each address the proxy connects to.
TEST(AddressPolicy, JudgesEachAddressForOneUserASharedServiceAndGivenNetworks) {
  // All three policies are const, so the pairs built from their addresses in the loop below have
  // one type, which the braced list needs.
  const AddressPolicy one_user;
  const AddressPolicy shared = *AddressPolicy::make({}, Audience::kShared);
  // Networks given: exactly those, for either audience.
  const AddressPolicy listed =
      policy_of({"10.0.0.0/8", "2001:db8::/32", "127.0.0.1", "169.254.0.0/16", "fd12::/16"}, Audience::kShared);
  const struct {
    std::string address;
    std::string one_user_reason;
    std::string shared_reason;
    std::string listed_reason;
  } cases[] = {
      // Link-local and metadata addresses: never, even where listed.
      {"169.254.169.254", "link-local", "link-local", "link-local"},
      {"169.254.0.0", "link-local", "link-local", "link-local"},
      {"169.254.255.255", "link-local", "link-local", "link-local"},
      {"100.100.100.200", "metadata", "metadata", "metadata"},
      {"fe80::1", "link-local", "link-local", "link-local"},
      {"febf:ffff::1", "link-local", "link-local", "link-local"},
      {"fd00:ec2::254", "metadata", "metadata", "metadata"},
      {"fd20:ce::254", "metadata", "metadata", "metadata"},
      {"fd00:ec2::253", "", "unique-local", "outside"},
      // The metadata address written as IPv6 addresses that carry it: mapped, NAT64, 6to4,
      // IPv4-compatible.
      {"::ffff:169.254.169.254", "link-local", "link-local", "link-local"},
      {"64:ff9b::a9fe:a9fe", "(169.254.169.254) is link-local", "link-local", "link-local"},
      {"2002:a9fe:a9fe::1", "(169.254.169.254) is link-local", "link-local", "link-local"},
      {"2002:a9fe:a9fe:ffff:ffff:ffff:ffff:ffff", "link-local", "link-local", "link-local"},
      {"::a9fe:a9fe", "(169.254.169.254) is link-local", "link-local", "link-local"},
      // Other carried addresses are judged as theirs too.
      {"64:ff9b::7f00:1", "", "(127.0.0.1) is loopback", ""},
      {"2002:a00:1::", "", "(10.0.0.1) is private", ""},
      {"::b00:1", "", "", "(11.0.0.1) is outside"},
      {"64:ff9b::808:808", "", "", "outside"},
      // Just outside the carrying ranges: plain IPv6.
      {"64:ff9b:0:0:0:1:a9fe:a9fe", "", "", "outside"},
      {"2003:a9fe:a9fe::1", "", "", "outside"},
      // Nearly link-local.
      {"169.253.255.255", "", "", "outside"},
      {"169.255.0.0", "", "", "outside"},
      {"fec0::1", "", "site-local", "outside"},
      // Loopback, private and the rest of the special-purpose ranges.
      {"127.0.0.1", "", "loopback", ""},
      {"127.0.0.2", "", "loopback", "outside"},
      {"::ffff:127.0.0.1", "", "loopback", ""},
      {"::1", "", "loopback", "outside"},
      {"::", "", "unspecified", "outside"},
      {"0.0.0.0", "", "this network", "outside"},
      {"10.0.0.0", "", "private", ""},
      {"10.255.255.255", "", "private", ""},
      {"::ffff:10.1.2.3", "", "private", ""},
      {"172.16.0.1", "", "private", "outside"},
      {"172.31.255.255", "", "private", "outside"},
      {"172.32.0.0", "", "", "outside"},
      {"192.168.1.1", "", "private", "outside"},
      {"100.64.0.1", "", "shared address space", "outside"},
      {"100.127.255.255", "", "shared address space", "outside"},
      {"100.128.0.0", "", "", "outside"},
      {"192.0.0.8", "", "protocol assignments", "outside"},
      {"192.0.2.1", "", "documentation", "outside"},
      {"198.51.100.1", "", "documentation", "outside"},
      {"203.0.113.9", "", "documentation", "outside"},
      {"198.18.0.1", "", "benchmarking", "outside"},
      {"198.19.255.255", "", "benchmarking", "outside"},
      {"224.0.0.1", "", "multicast", "outside"},
      {"240.0.0.1", "", "reserved", "outside"},
      {"255.255.255.255", "", "broadcast", "outside"},
      {"fc00::1", "", "unique-local", "outside"},
      {"fd12:3456::1", "", "unique-local", ""},
      {"100::1", "", "discard-only", "outside"},
      {"2001:db8:ffff::1", "", "documentation", ""},
      {"2001::1", "", "protocol assignments", "outside"},
      {"64:ff9b:1::a9fe:a9fe", "", "local-use NAT64", "outside"},
      {"ff02::1", "", "multicast", "outside"},
      // Public addresses.
      {"11.0.0.0", "", "", "outside"},
      {"8.8.8.8", "", "", "outside"},
      {"2001:db9::", "", "", "outside"},
      {"2a00:1450::1", "", "", "outside"},
  };
  // Every address is put to all three policies, and failures are non-fatal, so one run reports
  // each wrong cell of the table.
  for (const auto& c : cases) {
    const ip::address address = ip::make_address(c.address);
    // The pairs hold pointers, so the policies are not copied for each case.
    for (const auto& [policy, reason] : {std::pair{&one_user, c.one_user_reason}, std::pair{&shared, c.shared_reason},
                                         std::pair{&listed, c.listed_reason}}) {
      const auto refused = policy->refuse(address);
      EXPECT_EQ(refused.has_value(), !reason.empty()) << c.address << ": " << refused.value_or("allowed");
      // A missing or unexpected refusal was already reported above; this guard keeps the text
      // checks from dereferencing an empty optional.
      if (refused && !reason.empty()) {
        EXPECT_NE(refused->find(reason), std::string::npos) << *refused;
        EXPECT_TRUE(refused->starts_with(address.to_string() + " ")) << *refused;
      }
    }
  }
}

// Listing a whole family admits neither the other family nor the addresses that are refused under
// every policy.
TEST(AddressPolicy, WholeRangesAndFamilies) {
  const AddressPolicy v4_only = policy_of({"0.0.0.0/0"});
  EXPECT_FALSE(v4_only.refuse(ip::make_address("203.0.113.9")));
  EXPECT_TRUE(v4_only.refuse(ip::make_address("169.254.169.254")));
  EXPECT_TRUE(v4_only.refuse(ip::make_address("::1")));
  // The bare hosts ::1 and :: must be readable as networks although they lie in ::/96, where a
  // block such as ::a00:0/104 is rejected in favour of the dotted form.
  const AddressPolicy v6_only = policy_of({"::/0", "::1", "::"});
  EXPECT_FALSE(v6_only.refuse(ip::make_address("::1")));
  EXPECT_TRUE(v6_only.refuse(ip::make_address("fe80::1")));
  EXPECT_TRUE(v6_only.refuse(ip::make_address("127.0.0.1")));
  // A prefix that ends inside a byte.
  const AddressPolicy odd = policy_of({"10.1.128.0/17", "2001:db8:8000::/33"});
  EXPECT_FALSE(odd.refuse(ip::make_address("10.1.255.1")));
  EXPECT_TRUE(odd.refuse(ip::make_address("10.1.127.1")));
  // A /33 likewise fixes the top bit of the third group, which leaves 8000 to ffff: ffff is in and
  // 7fff is out.
  EXPECT_FALSE(odd.refuse(ip::make_address("2001:db8:ffff::1")));
  EXPECT_TRUE(odd.refuse(ip::make_address("2001:db8:7fff::1")));
}

TEST(AddressPolicy, NetworksThatCannotBeRead) {
  const struct {
    std::string network;
    std::string reason;
  } cases[] = {
      {"", "expected an IP address"},
      {"ten/8", "expected an IP address"},
      {"[::1]/128", "expected an IP address"},
      {"10.0.0.0/", "prefix length"},
      {"10.0.0.0/33", "from 0 to 32"},
      {"::/129", "from 0 to 128"},
      {"10.0.0.0/-1", "prefix length"},
      {"10.0.0.0/ 8", "prefix length"},
      {"10.0.0.0/8/8", "prefix length"},
      {"10.0.0.0/1000", "prefix length"},
      {"10.0.0.1/8", "did you mean 10.0.0.0/8?"},
      {"2001:db8::1/32", "did you mean 2001:db8::/32?"},
      {"::ffff:10.0.0.0/104", "dotted form"},
      {"64:ff9b::/96", "dotted form"},
      {"64:ff9b::a9fe:a9fe", "dotted form"},
      {"2002::/16", "dotted form"},
      {"2002:a00::/24", "dotted form"},
      {"::a00:0/104", "dotted form"},
  };
  for (const auto& c : cases) {
    // The bad block follows a good one, so make has to fail for the whole list and name the entry
    // at fault, not the first.
    auto policy = AddressPolicy::make({"127.0.0.0/8", c.network});
    // Fatal, unlike the other checks, because the lines below read the error, which does not exist
    // when make succeeded.
    ASSERT_FALSE(policy) << c.network;
    EXPECT_NE(policy.error().find("'" + c.network + "'"), std::string::npos) << policy.error();
    EXPECT_NE(policy.error().find(c.reason), std::string::npos) << policy.error();
  }
}

// Hosts as a parsed URL gives them; names come from a table, never from the network.
TEST(AddressPolicy, HostsAndTheNamesTheyResolveTo) {
  // The transparent comparator std::less<> lets find take the string_view that the lookup receives
  // without building a string.
  const std::map<std::string, std::vector<std::string>, std::less<>> names = {
      {"ch.local", {"127.0.0.1", "::1"}},
      {"metadata.cloud", {"10.0.0.5", "169.254.169.254"}},
      {"ch.private", {"10.0.0.7"}},
  };
  // Captures the table by reference, so the table must outlive the policies that hold this
  // function; being declared before them, it is destroyed after them.
  auto lookup = [&names](std::string_view host) -> std::optional<std::vector<ip::address>> {
    const auto found = names.find(host);
    // Nothing, as opposed to an empty list, is how a lookup says that the name does not resolve.
    if (found == names.end()) return std::nullopt;
    std::vector<ip::address> addresses;
    for (const auto& text : found->second) addresses.push_back(ip::make_address(text));
    return addresses;
  };
  AddressPolicy open;
  open.set_lookup(lookup);
  AddressPolicy restricted = policy_of({"10.0.0.0/8"});
  restricted.set_lookup(lookup);
  const struct {
    std::string host;
    std::string open_reason, restricted_reason;  // empty: allowed
  } cases[] = {
      {"169.254.169.254", "169.254.169.254 is link-local", "169.254.169.254 is link-local"},
      {"[fe80::1]", "fe80::1 is link-local", "fe80::1 is link-local"},
      {"[::ffff:a9fe:a9fe]", "::ffff:169.254.169.254 is link-local", "::ffff:169.254.169.254 is link-local"},
      {"[fd00:ec2::254]", "fd00:ec2::254 is the cloud metadata address", "fd00:ec2::254 is the cloud metadata address"},
      {"[64:ff9b::a9fe:a9fe]", "64:ff9b::a9fe:a9fe (169.254.169.254) is link-local",
       "64:ff9b::a9fe:a9fe (169.254.169.254) is link-local"},
      {"[2002:a9fe:a9fe::1]", "2002:a9fe:a9fe::1 (169.254.169.254) is link-local",
       "2002:a9fe:a9fe::1 (169.254.169.254) is link-local"},
      {"[::a9fe:a9fe]", "::169.254.169.254 (169.254.169.254) is link-local",
       "::169.254.169.254 (169.254.169.254) is link-local"},
      {"127.0.0.1", "", "127.0.0.1 is outside"},
      {"[::1]", "", "::1 is outside"},
      {"10.1.1.1", "", ""},
      {"ch.local", "", "ch.local: 127.0.0.1 is outside"},
      {"metadata.cloud", "metadata.cloud: 169.254.169.254 is link-local", "metadata.cloud: 169.254.169.254 is link-local"},
      {"ch.private", "", ""},
      {"does-not-resolve.example", "", ""},  // judged again at connect time
  };
  for (const auto& c : cases) {
    for (const auto& [policy, reason] : {std::pair{&open, c.open_reason}, std::pair{&restricted, c.restricted_reason}}) {
      const auto refused = policy->refuse_host(c.host);
      EXPECT_EQ(refused.has_value(), !reason.empty()) << c.host << ": " << refused.value_or("allowed");
      if (refused && !reason.empty()) {
        // Matching from the start, not anywhere, also fixes the order of name, address and reason.
        EXPECT_TRUE(refused->starts_with(reason)) << *refused;
      }
    }
  }
}

// An upstream on the port the service listens on, at an address that reaches it, is the service
// itself. Names come from a table; the machine's own interface addresses are read.
TEST(AddressPolicy, RefusesTheServicesOwnAddressAndPort) {
  // Stays empty on a machine with no IPv4 interface besides loopback, and the last checks are then
  // skipped.
  std::optional<ip::address> interface_address;
  for (const auto& address : interface_addresses()) {
    // Loopback is covered by the table below. IPv4 only, because the text is later passed as a URL
    // host, where an IPv6 address would need brackets.
    if (!address.is_loopback() && address.is_v4()) interface_address = address;
  }
  const std::map<std::string, std::vector<std::string>, std::less<>> names = {
      {"localhost", {"::1", "127.0.0.1"}},
      {"elsewhere.test", {"127.0.0.2"}},
  };
  auto lookup = [&names](std::string_view host) -> std::optional<std::vector<ip::address>> {
    const auto found = names.find(host);
    if (found == names.end()) return std::nullopt;
    std::vector<ip::address> addresses;
    for (const auto& text : found->second) addresses.push_back(ip::make_address(text));
    return addresses;
  };
  const struct {
    std::string listen;
    std::string host;
    uint16_t port;
    bool refused;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", 8080, true},
      {"127.0.0.1", "localhost", 8080, true},
      {"127.0.0.1", "[::ffff:127.0.0.1]", 8080, true},
      {"127.0.0.1", "[64:ff9b::7f00:1]", 8080, true},
      {"127.0.0.1", "0.0.0.0", 8080, true},  // connecting to it reaches this machine
      {"127.0.0.1", "[::]", 8080, true},
      {"127.0.0.1", "127.0.0.1", 8081, false},
      {"127.0.0.1", "127.0.0.2", 8080, false},  // another address than the one listened on
      {"127.0.0.1", "elsewhere.test", 8080, false},
      {"127.0.0.1", "10.0.0.1", 8080, false},
      {"::1", "[::1]", 8080, true},
      {"::1", "localhost", 8080, true},
      {"::1", "127.0.0.1", 8080, false},
      {"0.0.0.0", "127.0.0.1", 8080, true},
      {"0.0.0.0", "127.0.0.2", 8080, true},
      {"0.0.0.0", "elsewhere.test", 8080, true},
      {"0.0.0.0", "[::1]", 8080, true},
      {"0.0.0.0", "10.0.0.1", 8080, false},
      {"0.0.0.0", "10.0.0.1", 8081, false},
      {"::", "127.0.0.1", 8080, true},
      {"::", "does-not-resolve.test", 8080, false},  // judged again at connect time
  };
  for (const auto& c : cases) {
    // A fresh policy for each case, so that no endpoint carries over from the case before.
    AddressPolicy policy;
    policy.set_lookup(lookup);
    policy.set_own_endpoint(ip::make_address(c.listen), 8080);
    const auto refused = policy.refuse_host(c.host, c.port);
    EXPECT_EQ(refused.has_value(), c.refused) << c.listen << " " << c.host << ":" << c.port << ": "
                                              << refused.value_or("allowed");
    if (refused) {
      EXPECT_NE(refused->find("is this service's own address"), std::string::npos) << *refused;
    }
    // Without a port only the address is judged.
    EXPECT_FALSE(policy.refuse_host(c.host)) << c.host;
  }
  // Any of this machine's addresses reaches a service listening on all of them.
  if (interface_address) {
    // Needs no lookup, since the host is a literal address.
    AddressPolicy policy;
    policy.set_own_endpoint(ip::make_address("::"), 8080);
    EXPECT_TRUE(policy.refuse_host(interface_address->to_string(), 8080)) << interface_address->to_string();
    // The same address on another port is allowed, which shows that the refusal above came from
    // address and port together.
    EXPECT_FALSE(policy.refuse_host(interface_address->to_string(), 8081)) << interface_address->to_string();
  }
}

}  // namespace
}  // namespace quillet::server
