#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace quillet::url {

// UTS #46 ToASCII with the URL Standard's options (CheckHyphens off, CheckBidi and
// CheckJoiners on, nontransitional; UseSTD3ASCIIRules and VerifyDnsLength only when
// `be_strict`), followed by the Standard's checks on the result. `domain` is valid UTF-8.
std::expected<std::string, std::string_view> to_ascii(std::string_view domain, bool be_strict);

}  // namespace quillet::url
