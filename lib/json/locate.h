#pragma once

#include <optional>
#include <string_view>

#include "json/read_error.h"

namespace quillet::json {

// Deepest nesting of arrays and objects a document may have.
inline constexpr int max_depth = 128;

// Reads `json` byte by byte, as a sequential parser would, and reports the first fault with the
// place where reading stopped. The fast validator only says whether a document is well formed;
// this second look is taken when it is not. Nothing when the document is well formed.
std::optional<ReadError> locate_syntax_error(std::string_view json);

}  // namespace quillet::json
