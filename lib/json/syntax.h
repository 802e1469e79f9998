#pragma once

#include <expected>
#include <string_view>

#include "json/read_error.h"

namespace quillet::json {

// Succeeds when `json` is one well-formed JSON document (RFC 8259), nested at most `max_depth`
// deep, with nothing but white space after it.
std::expected<void, ReadError> check_syntax(std::string_view json);

}  // namespace quillet::json
