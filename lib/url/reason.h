#pragma once

#include <string_view>

namespace quillet::url {

// Why a URL failed to parse. Every failure of the parser is reported as one of these texts.
inline constexpr std::string_view kEmptyHost = "empty host";
inline constexpr std::string_view kInvalidDomain = "invalid international domain name";
inline constexpr std::string_view kInvalidPort = "invalid port number";
inline constexpr std::string_view kInvalidIpv4 = "invalid IPv4 address";
inline constexpr std::string_view kInvalidIpv6 = "invalid IPv6 address";
inline constexpr std::string_view kInvalidDomainCharacter = "invalid domain character";
inline constexpr std::string_view kNoBase = "relative URL without a base";
inline constexpr std::string_view kCannotBeABase = "relative URL with a cannot-be-a-base base";
inline constexpr std::string_view kOverflow = "URLs more than 4 GB are not supported";

}  // namespace quillet::url
