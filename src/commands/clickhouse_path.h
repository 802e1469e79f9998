#pragma once

#include <string>
#include <string_view>

#include "error/error.h"

namespace quillet {

inline constexpr std::string_view kDestinationsPath = "/v1/clickhouse/destinations";

// The path of one destination. The id becomes exactly one path segment: what the URL parser would
// percent-encode anyway is encoded up front, and so is everything that would end the segment, start
// a query or fragment, be read as an escape, or be dropped by the parser ("/", "\", "?", "#", "%",
// tabs, line breaks, surrounding spaces). An id that is still empty, "." or ".." would address the
// collection or a parent instead, and is refused.
Outcome<std::string> destination_path(std::string_view id);

}  // namespace quillet
