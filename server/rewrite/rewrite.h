#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "rewrite/dialect.h"
#include "rewrite/lexer.h"
#include "rewrite/result.h"

namespace quillet::rewrite {

// Why a script was not rewritten: it cannot be read into tokens (the LexError part says what
// and where), or, with too_large, its rewritten form would pass output_limit bytes.
struct RewriteError : LexError {
  bool too_large = false;
  uint64_t output_limit = 0;
};

// "rewritten SQL would exceed N bytes", or the lexer's message with its place.
std::string describe(const RewriteError& error);

// Rewrites a script statement by statement; the result refers to `sql`, which must outlive it.
// Fails when the script cannot be read into tokens (an unterminated string, quoted identifier,
// dollar quote or block comment), and as soon as the statements written would take the script
// form past Options::max_output_bytes.
std::expected<Result, RewriteError> rewrite(std::string_view sql, const Options& options);

// The statements as one script, each followed by ";\n" (inline data excepted).
std::string to_script(const Result& result);

// "setup", "query" or "cleanup".
std::string_view role_name(Role role);

}  // namespace quillet::rewrite
