#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/args.h"

namespace quillet::cli {

// Each parser returns the typed value or the reason the value was refused.

// Decimal, optional leading "+", the whole u64 range; the reasons are the usual ones of
// decimal integer parsing so that scripts matching on them keep working.
std::expected<uint64_t, std::string> parse_u64(std::string_view text);

// Exact match only. Refusal carries no reason: the error lists the possible values instead.
std::optional<OutputFormat> parse_output_format(std::string_view text);
// The name help shows for a format, and all of those names.
std::string_view output_format_name(OutputFormat format);
std::vector<std::string> output_format_names();

// ASCII letters fold to lower case; nothing else does.
std::expected<Dialect, std::string> parse_dialect(std::string_view text);

std::expected<Rule, std::string> parse_rule(std::string_view text);

}  // namespace quillet::cli
