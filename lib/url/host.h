#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace quillet::url {

// Parses a host as it stands between "//" (and any userinfo) and the port, and returns it
// serialised: a lower-case ASCII domain, dotted-decimal IPv4, "[...]" IPv6, or for a
// non-special scheme (`is_opaque`) the percent-encoded opaque host. The error is the reason text.
std::expected<std::string, std::string_view> parse_host(std::string_view input, bool is_opaque);

}  // namespace quillet::url
