#pragma once

#include <string>
#include <string_view>

#include "cli/args.h"
#include "commands/rewrite_settings.h"

namespace quillet {

std::string_view wire_name(Dialect dialect);
std::string_view wire_name(Rule rule);
// The value of the rewrite endpoint's "format" query parameter.
std::string_view query_value(OutputFormat format);

// The compact JSON body of the rewrite request, members in their fixed order.
std::string rewrite_request_body(std::string_view sql, const RewriteSettings& settings);

}  // namespace quillet
