#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "rewrite/dialect.h"
#include "rewrite/lexer.h"
#include "rewrite/result.h"

namespace quillet::rewrite {

// Rewrites a script statement by statement. Fails only when the script cannot be read into
// tokens (an unterminated string, quoted identifier, dollar quote or block comment).
std::expected<Result, LexError> rewrite(std::string_view sql, const Options& options);

// The statements as one script, each followed by ";\n" (inline data excepted).
std::string to_script(const Result& result);

// "setup", "query" or "cleanup".
std::string_view role_name(Role role);

}  // namespace quillet::rewrite
